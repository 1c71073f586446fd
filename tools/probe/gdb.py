"""Drive the Linux handout under gdb with a steps script.

The script runs inside gdb with the helpers of gdb_inferior.py: stop(where),
counter(where, watch), finish(), addr(symbol), read(address, size),
word(address), write(address, bytes_or_int), cstr(address), and a dict
`out` whose values come back (bytes included).  The program's own output
comes back as out["stdout"] and out["stderr"].

gdb runs in a scratch folder of its own, and everything it is told to open
there is named relative to it: no path of the caller's reaches gdb's command
line or the shell that starts the program."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

HELPERS = Path(__file__).with_name("gdb_inferior.py")


def _decode(obj):
    return bytes.fromhex(obj["hex"]) if set(obj) == {"hex"} else obj


def session(program, steps, timeout=120):
    with tempfile.TemporaryDirectory(prefix="starchart-gdb-") as tmp:
        tmp = Path(tmp)
        (tmp / "steps.py").write_text(steps)
        # The program too, by a name of gdb's own: the shell that starts
        # it never sees the caller's path.
        try:
            os.link(program, tmp / "program")
        except OSError:
            shutil.copy2(program, tmp / "program")
        proc = subprocess.run(
            ["gdb", "-nx", "-batch", "-q", "-x", str(HELPERS), "./program"],
            cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, timeout=timeout, check=False)
        log = proc.stdout.decode("utf-8", "replace")
        try:
            out = json.loads((tmp / "result.json").read_text(),
                             object_hook=_decode)
        except FileNotFoundError:
            raise RuntimeError("gdb failed:\n" + log) from None
        if "error" in out:
            raise RuntimeError(out["error"] + log)
        for name in ("stdout", "stderr"):
            path = tmp / name
            out[name] = path.read_bytes() if path.exists() else b""
        return out
