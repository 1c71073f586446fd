"""Run a handout on its platform: natively, or under Wine."""

import subprocess
import tempfile

from . import is_windows, wine


def run(program, args=(), env=None, timeout=120, **kw):
    """Run to completion; env=None keeps this environment for a native run.
    Under Wine the program always has Wine's own environment (wine.env),
    with env's variables added.  Returns a CompletedProcess with stdout and
    stderr as bytes."""
    if not is_windows(program):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        return subprocess.run([str(program), *args], env=env, timeout=timeout,
                              check=False, **kw)
    # Output to files, not pipes: Wine's desktop, started by the program
    # when no other Wine program keeps one, lives on as long as others do,
    # holding a pipe open.
    kw.setdefault("cwd", wine.drive_c())
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        caught = {k: kw.setdefault(k, f) is f for k, f in (("stdout", out), ("stderr", err))}
        proc = subprocess.run(["wine", wine.windows_path(program), *args], env=wine.env(env),
                              timeout=timeout, check=False, **kw)
        for name, f in (("stdout", out), ("stderr", err)):
            if caught[name]:
                f.seek(0)
                setattr(proc, name, f.read())
    return proc
