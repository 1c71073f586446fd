"""Run a handout on its platform: natively, or under Wine."""

import os
import subprocess

from . import is_windows, wine

# The locale too: Wine reads its own prefix's path with it.
WINE_ENV = ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME", "LANG",
            "LC_ALL", "LC_CTYPE")


def wine_env(extra=None):
    """The smallest environment Wine runs in."""
    env = {k: os.environ[k] for k in WINE_ENV if k in os.environ}
    env.update(extra or {})
    return env


def run(program, args=(), env=None, timeout=120, **kw):
    """Run to completion; env=None keeps this environment.  Returns a
    CompletedProcess with stdout and stderr as bytes."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    if is_windows(program):
        if env is not None:
            env = wine_env(env)
        cmd = ["wine", wine.windows_path(program), *args]
        kw.setdefault("cwd", wine.drive_c())
    else:
        cmd = [str(program), *args]
    return subprocess.run(cmd, env=env, timeout=timeout, check=False, **kw)
