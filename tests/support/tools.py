"""Running the course's tools as a test needs them.

run_tool(name, *args, status=0) runs tools/NAME in this process, through
its own script and the command-line layer (frontend.call), with standard
output and error captured: the tool's status, its words and its data, as
a process would have given them, without a Python started per run.

tool_process(name, *args, status=0) and start_tool(name, *args) run it as
a process, for what only a process shows: signals, pipes, the
environment, the umask, a server on a port, children left behind."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import time

from probe import ROOT

TOOLS = ROOT / "tools"
HANDOUTS, GRADE, SERVE, REVEAL = (TOOLS / n for n in ("handouts", "grade", "serve", "reveal"))

# A dpkg-query to which tools/setup lacks nothing: every package asked of
# it (after -W -f FORMAT) is installed.
DPKG_HAS_ALL = r"""#!/bin/sh
shift 2
for p; do case $p in *:*) echo "$p ii " ;; *) echo "$p:all ii " ;; esac; done
"""


class Ran(subprocess.CompletedProcess):
    """A tool's run: returncode, stdout and stderr (text, or bytes as
    written; stdout_bytes either way), as subprocess.run gives them."""

    def __init__(self, args, returncode, out, err, text=True):
        if text:
            super().__init__(args, returncode, out.decode("utf-8", "replace"),
                             err.decode("utf-8", "replace"))
        else:
            super().__init__(args, returncode, out, err)
        self.stdout_bytes = out


class Stream(io.TextIOWrapper):
    """A captured standard stream: text and bytes (sys.stdout.buffer)
    alike, and no descriptor, as a closed or redirected one has none."""

    def __init__(self):
        super().__init__(io.BytesIO(), encoding="utf-8", errors="surrogateescape",
                         newline="\n", write_through=True)

    def value(self):
        self.flush()
        return self.buffer.getvalue()

    def fileno(self):
        raise io.UnsupportedOperation("a captured stream has no descriptor")


def checked(ran, status):
    if status is not None:
        assert ran.returncode == status, "%s: status %s, not %s\n%s%s" % (
            " ".join(map(str, ran.args)), ran.returncode, status, ran.stdout, ran.stderr)
    return ran


@contextlib.contextmanager
def kept():
    """What a tool may change of its process, as it was: the environment,
    the umask, the current folder, the signals' handlers, the streams."""
    environ, argv, cwd = dict(os.environ), sys.argv, os.getcwd()
    mask = os.umask(0o022)
    os.umask(mask)
    handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM,
                                                 signal.SIGHUP, signal.SIGPIPE)}
    streams = sys.stdin, sys.stdout, sys.stderr
    try:
        yield
    finally:
        sys.stdin, sys.stdout, sys.stderr = streams
        for s, h in handlers.items():
            signal.signal(s, h)
        os.chdir(cwd)
        os.umask(mask)
        sys.argv = argv
        os.environ.clear()
        os.environ.update(environ)


def run_tool(name, *args, status=0, cwd=None, env=None, stdin=b"", umask=0o022, text=True):
    """tools/NAME run in this process with ARGS; its status checked unless
    status is None.  env adds to (a value of None takes from) the
    environment for the run; stdin is what standard input holds; text=False
    leaves its output bytes."""
    from course import frontend
    script = TOOLS / name
    argv = [str(script), *map(str, args)]
    ran = {}
    with kept():
        for k, v in (env or {}).items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        if cwd is not None:
            os.chdir(cwd)
        os.umask(umask)
        sys.argv = argv
        sys.stdin = io.TextIOWrapper(io.BytesIO(stdin), encoding="utf-8")
        sys.stdout, sys.stderr = out, err = Stream(), Stream()
        real = frontend.run

        def run(tool, main, *rest):             # the script's last line
            ran["status"] = frontend.call(tool, main, *rest)
        frontend.run = run
        try:
            code = compile(script.read_bytes(), str(script), "exec")
            exec(code, {"__name__": "__main__", "__file__": str(script)})
        finally:
            frontend.run = real
        assert "status" in ran, "%s never reached the command-line layer" % name
    return checked(Ran(argv, ran["status"], out.value(), err.value(), text), status)


def command(name, *args):
    return [sys.executable, str(TOOLS / name), *map(str, args)]


def tool_process(name, *args, status=0, timeout=60, **kw):
    """tools/NAME as a process, to its end (subprocess.run's keywords:
    env, cwd, umask, input...); text out, its status checked unless None."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    return checked(subprocess.run(command(name, *args), timeout=timeout, **kw), status)


def start_tool(name, *args, **kw):
    """tools/NAME started as a process (subprocess.Popen's keywords), text
    on pipes unless told otherwise."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    return subprocess.Popen(command(name, *args), **kw)


# A zone far from UTC and from any course's: UTC+14, where the day is
# already tomorrow.
FAR_ZONE = "Pacific/Kiritimati"


@contextlib.contextmanager
def machine_zone(zone):
    """The machine's zone, for this process and those it starts, `zone`
    meanwhile: a time read or shown in the machine's zone instead of the
    course's is off by it."""
    was = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    try:
        yield zone
    finally:
        if was is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = was
        time.tzset()


def load():
    """How many times over the CPUs this process may run on (taskset, a
    cpuset; os.cpu_count() counts the machine's) are asked for: the last
    minute's average, or the processes running now when the load has only
    just risen (a suite's start); at least 1.  A bound on a time is
    multiplied by it."""
    cpus = len(os.sched_getaffinity(0))
    try:
        with open("/proc/stat") as f:
            running = next(int(l.split()[1]) for l in f if l.startswith("procs_running"))
    except (OSError, StopIteration, ValueError):
        running = 0
    return max(1.0, os.getloadavg()[0] / cpus, running / cpus)


def pace():
    """How long tools/handouts takes now to start and print its usage: what
    the machine's load adds to each step of a run."""
    began = time.monotonic()
    tool_process("handouts", "--help", stdout=subprocess.DEVNULL, timeout=20)
    return time.monotonic() - began
