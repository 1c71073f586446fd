"""Drive the Windows handout under winedbg with a command file: stop at
an address, dump memory, quit.  Addresses are virtual addresses taken from
the PE's symbol table.  Both the program and the command file reach
winedbg by paths of the prefix's C: drive (wine.py)."""

import re
import subprocess

from . import wine

# Started by its path on the C: drive, winedbg is one Wine process: Debian's
# winedbg script goes through a shell, and Wine's loader given a bare name
# starts it through start.exe, a process more for every check.
WINEDBG = "C:\\windows\\system32\\winedbg.exe"
LINE = re.compile(r"^0x([0-9a-f]{8})\s+\S*:\s+((?:[0-9a-f]{8}\s*)+)$", re.M)


def _winedbg(program, cmds, timeout=120):
    exe = wine.windows_path(program)
    with wine.scratch() as (unix, windows):
        (unix / "cmds").write_text("\n".join(cmds + ["quit"]) + "\n")
        proc = wine.run(["wine", WINEDBG, "--file", windows + "\\cmds", exe],
                        cwd=wine.drive_c(), env=wine.env(), stdin=subprocess.DEVNULL,
                        stderr=subprocess.STDOUT, timeout=timeout, check=False)
    return proc.stdout.decode("utf-8", "replace")


def hits(program, address, limit=3):
    """How often the breakpoint at `address` is hit in one whole run (up to
    `limit`)."""
    out = _winedbg(program, ["break *0x%x" % address] + ["cont"] * (limit + 1))
    return out.count("Stopped on breakpoint 1 at 0x%08x" % address)


def dump(program, stop_at, regions, through=()):
    """Stop at the first hit of `stop_at`, then read each (address, size) of
    `regions`, and each (pointer, size) of `through` where the 32-bit word
    at `pointer` (within `regions`) points; returns their bytes, in order,
    all from one stop of one run."""
    cmds = ["break *0x%x" % stop_at, "cont"]
    for address, size in regions:
        cmds.append("x /%dx 0x%x" % ((size + 3) // 4, address))
    for pointer, size in through:
        cmds.append("x /%dx *(unsigned int*)0x%x" % ((size + 3) // 4, pointer))
    out = _winedbg(program, cmds)
    if "Stopped on breakpoint 1 at 0x%08x" % stop_at not in out:
        raise RuntimeError("winedbg never stopped:\n" + out)
    memory = {}
    for m in LINE.finditer(out):
        at = int(m.group(1), 16)
        for i, w in enumerate(m.group(2).split()):
            memory[at + 4 * i] = int(w, 16).to_bytes(4, "little")
    try:
        regions = list(regions) + [
            (int.from_bytes(memory[pointer], "little"), size) for pointer, size in through]
        return [b"".join(memory[address + i] for i in range(0, size, 4))[:size]
                for address, size in regions]
    except KeyError:
        raise RuntimeError("winedbg did not show all memory asked for:\n"
                           + out) from None
