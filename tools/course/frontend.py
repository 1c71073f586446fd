"""How a command-line tool of the course ends: with a status, and one line
when its output cannot be written (a closed pipe, a full disk), never a
traceback, whether the failure comes while it runs or at the last flush."""

import argparse
import os
import sys


class Parser(argparse.ArgumentParser):
    """argparse's, but help that cannot be written is an error to report
    (argparse of Python 3.12 and later drops it without a word)."""

    def print_help(self, file=None):
        (file or sys.stdout).write(self.format_help())

    def print_usage(self, file=None):
        (file or sys.stdout).write(self.format_usage())


def run(name, main, *args):
    """Run main(*args) and leave the process with its status."""
    try:
        status = main(*args)
    except SystemExit as e:                 # argparse's --help and usage lines
        status = e.code if isinstance(e.code, int) else (e.code is not None) * 2
    except KeyboardInterrupt:
        status = said(name, None, "interrupted")
    except OSError as e:
        status = said(name, e)
    try:
        sys.stdout.flush()
    except OSError as e:
        status = said(name, e) if not status else status
    try:
        sys.stderr.flush()
    except OSError:
        pass
    os._exit(status or 0)


def said(name, e, text=None):
    try:
        print("%s: %s" % (name, text or "cannot write the output: %s"
                          % (e.strerror or e)), file=sys.stderr, flush=True)
    except OSError:
        pass
    if text:
        return 130
    # What could not be written is dropped, not tried again at exit.
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except OSError:
        pass
    return 1
