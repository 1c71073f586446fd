"""Drive the Windows deliverable under winedbg with a command file: stop at
an address, dump memory, quit.  Addresses are virtual addresses taken from
the PE's symbol table."""

import re
import subprocess
import tempfile
from pathlib import Path


LINE = re.compile(r"^0x([0-9a-f]{8})\s+\S*:\s+((?:[0-9a-f]{8}\s*)+)$", re.M)


def dump(program, stop_at, regions):
    """Stop at the first hit of `stop_at`, then read each (address, size) of
    `regions`; returns their bytes, in order."""
    cmds = ["break *0x%x" % stop_at, "cont"]
    for address, size in regions:
        cmds.append("x /%dx 0x%x" % ((size + 3) // 4, address))
    cmds.append("quit")
    with tempfile.NamedTemporaryFile("w", suffix=".cmds") as f:
        f.write("\n".join(cmds) + "\n")
        f.flush()
        proc = subprocess.run(["winedbg", "--file", f.name, str(program)],
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True,
                              timeout=120, check=False)
    if "Stopped on breakpoint 1 at 0x%08x" % stop_at not in proc.stdout:
        raise RuntimeError("winedbg never stopped:\n" + proc.stdout)
    memory = {}
    for m in LINE.finditer(proc.stdout):
        at = int(m.group(1), 16)
        for i, w in enumerate(m.group(2).split()):
            memory[at + 4 * i] = int(w, 16).to_bytes(4, "little")
    out = []
    for address, size in regions:
        words = b"".join(memory[address + i] for i in range(0, size, 4))
        out.append(words[:size])
    return out
