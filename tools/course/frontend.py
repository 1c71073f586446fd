"""The command-line layer of the course's tools (handouts, grade, serve,
reveal, verify): one parser, one way in (start(module, stages, argv):
the tool's stages of tools/setup, then run(tool, main, argv)), one way to
say a step and a warning, and the failures of errors.py said and mapped to
their statuses.  Whatever happens, a tool ends with its
status and one line per problem, never a traceback; output that cannot be
written (a closed pipe, a full disk) is one line too, whether it fails
while the tool runs or at the last flush."""

import argparse
import importlib
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

from probe import NotInstalled

from . import errors
from .errors import SIGNALS, Failed, Interrupted, Refused

# tools/setup, beside the tools (no link resolved: a copy of tools/ has its own).
SETUP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "setup")


class Tool:
    """A tool's name and its voice: steps on standard output (standard
    error for a tool whose output is data), warnings and failures on
    standard error, each line led by the name."""

    stages = ()         # its stages of tools/setup, once start() has run them

    def __init__(self, name, data_out=False):
        self.name, self.data_out = name, data_out

    def _print(self, text, stream):
        try:
            for line in str(text).splitlines() or [""]:
                print("%s: %s" % (self.name, line), file=stream, flush=True)
        except (OSError, ValueError):
            pass            # the terminal is gone; the status still tells

    def say(self, text):
        self._print(text, sys.stderr if self.data_out else sys.stdout)

    def warn(self, text):
        self._print(text, sys.stderr)


class Parser(argparse.ArgumentParser):
    """argparse's, with a refused command line as one line and status 2,
    help that ends with the tool's statuses as errors.py maps them
    (`statuses`: the tool's own words for them, errors.epilog's keywords),
    and help that cannot be written reported (argparse of Python 3.12 and
    later drops it without a word)."""

    def __init__(self, *args, statuses=None, **kwargs):
        kwargs.setdefault("epilog", textwrap.fill(errors.epilog(**statuses or {}), 76))
        super().__init__(*args, **kwargs)

    def error(self, message):
        Tool(self.prog).warn("%s (see %s --help)" % (message, self.prog))
        sys.exit(Refused.status)

    def print_help(self, file=None):
        (file or sys.stdout).write(self.format_help())

    def print_usage(self, file=None):
        (file or sys.stdout).write(self.format_usage())


def status_of(tool, e):
    """The status of a failure, said in one line (or one per problem)."""
    if isinstance(e, Interrupted):
        for s in SIGNALS:               # more of them must not cut the exit short
            signal.signal(s, signal.SIG_IGN)
        tool.warn("interrupted by %s%s" % (e, "; " + e.note if e.note else ""))
        return e.status
    if isinstance(e, KeyboardInterrupt):
        tool.warn("interrupted")
        return Interrupted(signal.SIGINT).status
    if isinstance(e, (Refused, Failed)):
        if str(e):                      # a Failed without text is said already
            tool.warn(str(e))
        return e.status
    if isinstance(e, ModuleNotFoundError):
        tool.warn("the Python module %s is not installed; %s installs what %s needs"
                  % (e.name, setup_line(tool), tool.name))
        return Refused.status
    if isinstance(e, NotInstalled):
        tool.warn("%s: %s; %s installs what %s needs"
                  % (e.filename, e.strerror, setup_line(tool), tool.name))
        return Failed.status
    if isinstance(e, FileExistsError):
        tool.warn("%s exists; not replacing it" % e.filename)
        return Refused.status
    if isinstance(e, sqlite3.Error):
        tool.warn("the server's database: %s" % e)
        return Failed.status
    if isinstance(e, OSError):
        tool.warn("%s%s" % ("%s: " % e.filename if e.filename else "", e.strerror or e))
        return Failed.status
    raise e


def setup_line(tool):
    return "`tools/setup %s`" % " ".join(tool.stages) if tool.stages else "tools/setup"


def set_up(tool, stages):
    """tools/setup's `stages` for `tool`, as make runs them (a line per
    stage, apt's words in build/setup.log, sudo when not root), its lines
    on standard error, which no tool's data shares: nothing to do costs
    one dpkg-query.  Failed or Refused, said already, when they cannot be
    installed."""
    tool.stages = stages
    try:
        err = sys.stderr.fileno()
    except (OSError, ValueError):       # a stream of this process's own: its words copied
        err = None

    def stopped(signum, frame):
        raise Interrupted(signum, "apt may still be at work (its log: build/setup.log)")
    handlers = {s: signal.signal(s, stopped) for s in SIGNALS}
    try:
        proc = subprocess.run([SETUP, "--for", tool.name, *stages],
                              stdout=subprocess.PIPE if err is None else err,
                              stderr=subprocess.STDOUT if err is None else None, text=True)
    finally:
        for s, h in handlers.items():
            signal.signal(s, h)
    if err is None:
        sys.stderr.write(proc.stdout)
    status = proc.returncode
    if status == Refused.status:
        raise Refused()
    if status:
        raise Failed()


def ready(tool, module, stages):
    """The tool's stages installed, then its module imported."""
    set_up(tool, stages)
    tool.module = importlib.import_module(module)


def start(module, stages, args):
    """A tool's way in: its stages of tools/setup installed, then its
    module (`tool` and `main`) imported and run with `args`; a package still
    missing is one line, never a traceback."""
    tool = Tool(os.path.basename(sys.argv[0]))
    status = call(tool, ready, tool, module, stages)
    if status:
        run(tool, lambda: status)
    else:
        tool.module.tool.stages = stages
        run(tool.module.tool, tool.module.main, args)


def call(tool, main, *args):
    """main(*args)'s status, its failure said as the map above says."""
    if isinstance(tool, str):
        tool = Tool(tool)
    try:
        return main(*args) or 0
    except SystemExit as e:                 # argparse's --help and usage lines
        return e.code if isinstance(e.code, int) else (e.code is not None) * Refused.status
    except BrokenPipeError:
        return unwritable(tool, None)
    except (Exception, KeyboardInterrupt, Interrupted) as e:
        return status_of(tool, e)


def run(tool, main, *args):
    """Run main(*args) and leave the process with its status."""
    if isinstance(tool, str):
        tool = Tool(tool)
    status = call(tool, main, *args)
    try:
        sys.stdout.flush()
    except OSError as e:
        status = status or unwritable(tool, e)
    try:
        sys.stderr.flush()
    except OSError:
        pass
    os._exit(status or 0)


def unwritable(tool, e):
    """Output that cannot be written: said once, and dropped, not tried
    again at exit."""
    tool.warn("cannot write the output: %s" % ((e.strerror or e) if e else "Broken pipe"))
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except OSError:
        pass
    return Failed.status
