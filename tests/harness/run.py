"""Run a deliverable on its platform: natively, or under Wine."""

import os
import subprocess

from . import WINDOWS


def wine_env(extra=None):
    """The smallest environment Wine runs in: its prefix and debug switch."""
    env = {k: os.environ[k] for k in ("WINEPREFIX", "WINEDEBUG",
                                       "WINEDLLOVERRIDES", "HOME")
           if k in os.environ}
    env.update(extra or {})
    return env


def command(program, args=()):
    if program == WINDOWS:
        return ["wine", str(program), *args]
    return [str(program), *args]


def run(program, args=(), env=None, **kw):
    """Run to completion; env=None keeps this environment.  Returns a
    CompletedProcess with stdout and stderr as bytes."""
    if program == WINDOWS and env is not None:
        env = wine_env(env)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command(program, args), env=env, timeout=120,
                          check=False, **kw)


def boot_wine():
    """Create the Wine prefix once, so that its first-start messages do not
    land in a test's output."""
    subprocess.run(["wineboot", "--init"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=300, check=True)
    subprocess.run(["wineserver", "-w"], timeout=300,
                   check=False)
