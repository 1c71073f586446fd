"""Harnesses around the real tools: run a deliverable, drive gdb, drive
winedbg, read the files, decode the store."""

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
LINUX = DIST / "starchart"
WINDOWS = DIST / "starchart.exe"

# Wine runs headless in the project's own prefix unless told otherwise.
os.environ.setdefault("WINEPREFIX", str(ROOT / "build" / "wine"))
os.environ.setdefault("WINEDEBUG", "-all")
os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
