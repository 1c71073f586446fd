"""Drive the Linux deliverable under gdb with a steps script.

The script runs inside gdb with the helpers of gdb_inferior.py: stop(where),
counter(where, watch), finish(), addr(symbol), read(address, size), word(address),
write(address, bytes_or_int), cstr(address), and a dict `out` whose values
come back (bytes included).  The program's own output comes back as
out["stdout"] and out["stderr"]."""

import json
import subprocess
import tempfile
from pathlib import Path

HELPERS = Path(__file__).with_name("gdb_inferior.py")


def _decode(obj):
    return bytes.fromhex(obj["hex"]) if set(obj) == {"hex"} else obj


def session(program, steps):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        config = {name: str(tmp / name)
                  for name in ("steps", "result", "stdout", "stderr")}
        Path(config["steps"]).write_text(steps)
        proc = subprocess.run(
            ["gdb", "-nx", "-batch", "-q",
             "-ex", "python CONFIG = %r" % config,
             "-x", str(HELPERS), str(program)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=120, check=False)
        try:
            out = json.loads(Path(config["result"]).read_text(),
                             object_hook=_decode)
        except FileNotFoundError:
            raise RuntimeError("gdb failed:\n" + proc.stdout) from None
        if "error" in out:
            raise RuntimeError(out["error"] + proc.stdout)
        for name in ("stdout", "stderr"):
            path = Path(config[name])
            out[name] = path.read_bytes() if path.exists() else b""
        return out
