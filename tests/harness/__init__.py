"""Harnesses around the real tools: run a deliverable, drive gdb, drive
winedbg, read the files, decode the store."""

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
LINUX = DIST / "starchart"
WINDOWS = DIST / "starchart.exe"

# The expected report of each deliverable, byte for byte.
GOLDEN = {LINUX: (ROOT / "tests/golden/report.linux.txt").read_bytes(),
          WINDOWS: (ROOT / "tests/golden/report.windows.txt").read_bytes()}

# Wine runs headless in the project's own prefix unless told otherwise.
os.environ.setdefault("WINEPREFIX", str(ROOT / "build" / "wine"))
os.environ.setdefault("WINEDEBUG", "-all")
os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
