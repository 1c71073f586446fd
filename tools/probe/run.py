"""Run a handout on its platform: natively, or under Wine."""

import subprocess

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
    kw.setdefault("cwd", wine.drive_c())
    return wine.run(["wine", wine.windows_path(program), *args], env=wine.env(env),
                    timeout=timeout, check=False, **kw)
