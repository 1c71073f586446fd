"""Run a handout on its platform: natively, or under Wine."""

import subprocess

from . import is_windows, wine


def run(program, args=(), env=None, timeout=120, **kw):
    """Run to completion; env=None keeps this environment for a native run.
    Under Wine the program always has Wine's own environment (wine.env),
    with env's variables added.  Returns a CompletedProcess with stdout and
    stderr as bytes."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    if is_windows(program):
        env = wine.env(env)
        cmd = ["wine", wine.windows_path(program), *args]
        kw.setdefault("cwd", wine.drive_c())
    else:
        cmd = [str(program), *args]
    return subprocess.run(cmd, env=env, timeout=timeout, check=False, **kw)
