"""Drive the Linux handout under gdb with a steps script.

The script runs inside gdb with the helpers of gdb_inferior.py: stop(where),
counter(where, watch), finish(), addr(symbol), read(address, size),
word(address), write(address, bytes_or_int), cstr(address), and a dict
`out` whose values come back (bytes included).  The program's own output
comes back as out["stdout"] and out["stderr"].

One gdb may drive many programs, one after another, each with the same
script (sessions()): gdb starts once, and each program is loaded into it
afresh, with nothing of the one before.

gdb runs in a scratch folder of its own, and everything it is told to open
there is named relative to it: no path of the caller's reaches gdb's command
line or the shell that starts the program."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from . import NotInstalled

HELPERS = Path(__file__).with_name("gdb_inferior.py")
EACH = 5                # s a program may take in a session of many, besides the start


def _decode(obj):
    return bytes.fromhex(obj["hex"]) if set(obj) == {"hex"} else obj


def session(program, steps, timeout=120):
    """One program driven by `steps`: its `out`.  RuntimeError when gdb or
    the steps fail."""
    (out,) = sessions([program], steps, timeout)
    if isinstance(out, RuntimeError):
        raise out
    return out


def sessions(programs, steps, timeout=None, libraries=True):
    """Each of `programs` driven by `steps` in one gdb: their `out`s in
    order, or for a program whose steps failed a RuntimeError saying why.
    RuntimeError when gdb itself fails.  Without `libraries`, gdb reads
    the symbols of the programs alone, never of the libraries they load
    (the dynamic loader's among them, which costs most of a run under
    gdb): the steps may then name only the programs' own symbols."""
    if timeout is None:
        timeout = 60 + EACH * len(programs)
    with tempfile.TemporaryDirectory(prefix="starchart-gdb-") as tmp:
        tmp = Path(tmp)
        (tmp / "steps.py").write_text(steps)
        settings = []
        if not libraries:
            # The libraries are looked for in an empty folder of this
            # session's: found nowhere, they are run but never read.
            (tmp / "no-libraries").mkdir()
            settings += ["set sysroot no-libraries", "set auto-solib-add off"]
        (tmp / "settings.txt").write_text("".join(s + "\n" for s in settings))
        # The programs too, by names of gdb's own: the shell that starts
        # them never sees the caller's paths.
        for n, program in enumerate(programs):
            (tmp / str(n)).mkdir()
            try:
                os.link(program, tmp / str(n) / "program")
            except OSError:
                shutil.copy2(program, tmp / str(n) / "program")
        (tmp / "programs.txt").write_text("".join("%d\n" % n for n in range(len(programs))))
        try:
            proc = subprocess.run(
                ["gdb", "-nx", "-batch", "-q", "-x", str(HELPERS)],
                cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, timeout=timeout, check=False)
        except FileNotFoundError as e:
            if e.filename != "gdb":
                raise
            raise NotInstalled("gdb") from None
        log = proc.stdout.decode("utf-8", "replace")
        try:
            results = json.loads((tmp / "result.json").read_text(),
                                 object_hook=_decode)
        except FileNotFoundError:
            raise RuntimeError("gdb failed:\n" + log) from None
        if len(results) != len(programs):
            raise RuntimeError("".join(r.get("error", "") for r in results)
                               or "gdb drove %d of %d programs:\n%s"
                               % (len(results), len(programs), log))
        outs = []
        for n, out in enumerate(results):
            if "error" in out:
                outs.append(RuntimeError(out["error"] + log))
                continue
            for name in ("stdout", "stderr"):
                path = tmp / str(n) / name
                out[name] = path.read_bytes() if path.exists() else b""
            outs.append(out)
        return outs
