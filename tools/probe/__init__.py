"""Probes around the real tools, shared by the tests and tools/: run a
handout natively or under Wine (run, wine), drive gdb and winedbg (gdb,
winedbg), read the files (binfile), decode the store (store), and read the
hidden galaxy from a live process (hidden)."""

import errno
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
PROGRAMS = ("starchart", "starchart.exe")     # the two handouts' names, everywhere
LINUX = DIST / PROGRAMS[0]
WINDOWS = DIST / PROGRAMS[1]

# What every handout prints, byte for byte, and the hidden message of dist/.
EXPECTED = Path(__file__).with_name("expected")
REPORT = {"linux": (EXPECTED / "report.linux.txt").read_bytes(),
          "windows": (EXPECTED / "report.windows.txt").read_bytes()}
MESSAGE = (EXPECTED / "message.txt").read_text().strip()


class NotInstalled(FileNotFoundError):
    """A program a probe runs by its name that is not on PATH: said as
    `gdb: not installed (no such command)`."""

    def __init__(self, program):
        super().__init__(errno.ENOENT, "not installed (no such command)", program)


def is_windows(program):
    return Path(program).suffix.lower() == ".exe"


def expected_report(program):
    return REPORT["windows" if is_windows(program) else "linux"]


GOLDEN = {LINUX: REPORT["linux"], WINDOWS: REPORT["windows"]}
