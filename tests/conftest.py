import fcntl
import os
import subprocess
import sys
import time

import psutil
import pytest

from probe import ROOT, wine
from support.tools import FAR_ZONE, machine_zone

WINE = {}

# Every process the suite starts carries this mark in its environment, or
# runs Wine in the project's prefix or one under the suite's temporary
# folder (Wine's environment is made, not inherited): whatever of them is
# left once the suite is over is a fault, whether it passed, failed or
# stopped at its first failure.
MARK = "STARCHART_TEST_SESSION"
GRACE = 10              # s for a last Wine helper to go on its own
SETTLE = 2              # s for any other process on its way out
STARTED = pytest.StashKey[float]()
NEW_PREFIX = pytest.StashKey[bool]()


def pytest_configure(config):
    if not hasattr(config, "workerinput"):      # a worker keeps its controller's
        os.environ[MARK] = "%d.%d" % (os.getpid(), time.time_ns())
        config.stash[STARTED] = time.time()
        config.stash[NEW_PREFIX] = not (wine.prefix() / "system.reg").exists()


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["new_prefix"] = node.config.stash[NEW_PREFIX]


def new_prefix(config):
    """Whether the session began without the project's Wine prefix, as the
    controller found it: the workers' tests must all come in one order."""
    if hasattr(config, "workerinput"):
        return config.workerinput.get("new_prefix", False)
    return config.stash[NEW_PREFIX]


def in_use(prefix):
    """Whether a Wine session holds the prefix now: not this one's, which
    are over, but another's beside it, whose processes these are."""
    try:
        fd = os.open(os.path.join(prefix, wine.LOCK), os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def leftovers(config):
    """The processes of this session still alive, but for this one and
    those that run it; Wine's of a prefix another session holds, or whose
    server was running before this one, are not its own."""
    mark = os.environ[MARK]
    started = config.stash[STARTED] - 1
    ours = [os.path.normpath(p) for p in (
        wine.prefix(), config._tmp_path_factory.getbasetemp())]
    skip = {os.getpid()} | {p.pid for p in psutil.Process().parents()}
    found, older = [], set()
    for proc in psutil.process_iter(["pid", "create_time", "status", "cmdline", "name", "exe"]):
        try:
            environ = proc.environ()
        except psutil.Error:
            continue
        where = os.path.normpath(environ.get("WINEPREFIX", "/nowhere"))
        new = (proc.info["create_time"] or 0) >= started
        if (proc.info["name"] or "").startswith("wineserver") and not new:
            older.add(where)
        if proc.info["pid"] in skip or proc.info["status"] == psutil.STATUS_ZOMBIE \
                or not new:
            continue
        if environ.get(MARK) == mark:
            found.append((proc, None))
        elif is_wine(proc) and any(where == p or where.startswith(p + "/") for p in ours):
            found.append((proc, where))
    busy = {where for _, where in found if where and in_use(where)}
    return [proc for proc, where in found if where not in older | busy]


# Each test file's longest test and all of its tests, in seconds, as
# `make test-times` measured them (--keep-times): the file of the longest
# test is handed out first, and so on down, so that what a worker takes
# last is short and the workers end together.  A file not measured runs
# after them, as it stands.
TIMES = ROOT / "tests/times.txt"
# A new prefix takes some 15 s to make, most of it waiting on the disk:
# meanwhile the workers begin with the longest files that need no Wine.
WITHOUT_WINE = ("test_bombs.py", "test_serve_attacks.py", "test_serve.py", "test_make.py")
KEPT = {}               # {file: {test: seconds}} of this session


def pytest_addoption(parser):
    parser.addoption("--keep-times", action="store_true",
                     help="write each test file's measured times to tests/times.txt")


def measured():
    """{file: (longest, all)} of TIMES, empty when there is none."""
    try:
        lines = TIMES.read_text().splitlines()
    except FileNotFoundError:
        return {}
    return {name: (float(longest), float(total)) for name, longest, total in
            (l.split() for l in lines if l.strip() and not l.startswith("#"))}


def first(config):
    """The measured files, the longest test's first; those that need no
    Wine before all when the session began without the prefix."""
    times = measured()
    order = sorted(times, key=lambda name: -times[name][0])
    if new_prefix(config):
        order.sort(key=lambda name: name not in WITHOUT_WINE)
    return order


def pytest_collection_modifyitems(config, items):
    rank = {name: i for i, name in enumerate(first(config))}
    items.sort(key=lambda item: rank.get(item.path.name, len(rank)))


def pytest_runtest_logreport(report):
    """Each test's time, setup to teardown, kept under its file's name."""
    tests = KEPT.setdefault(report.nodeid.split("::")[0].rsplit("/", 1)[-1], {})
    tests[report.nodeid] = tests.get(report.nodeid, 0.0) + report.duration


def keep_times():
    lines = ["%s %.1f %.1f" % (name, max(tests.values()), sum(tests.values()))
             for name, tests in sorted(KEPT.items(), key=lambda t: -max(t[1].values()))]
    TIMES.write_text("# Each test file's longest test and all its tests, in seconds, as "
                     "`make test-times` measured them\n# on %d cores (the order of "
                     "tests/conftest.py reads them).\n%s\n"
                     % (os.cpu_count(), "\n".join(lines)))


def is_wine(proc):
    return os.path.basename(proc.info["exe"] or "").startswith("wine")


@pytest.hookimpl(hookwrapper=True)
def pytest_sessionfinish(session):
    """After the workers are gone: what the suite left is killed, and said
    as a failure."""
    yield
    if hasattr(session.config, "workerinput"):
        return
    if session.config.getoption("keep_times") and session.exitstatus == pytest.ExitCode.OK:
        keep_times()
    began = time.monotonic()
    while (left := leftovers(session.config)) and time.monotonic() - began < (
            GRACE if any(is_wine(p) for p in left) else SETTLE):
        time.sleep(0.2)
    if not left:
        return
    for proc in left:
        try:
            proc.kill()
        except psutil.Error:
            pass
    psutil.wait_procs(left, timeout=5)
    said = ", ".join("%d %s" % (p.pid, " ".join(p.info["cmdline"] or [p.info["name"]])[:60])
                     for p in left)
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    # Before the summary, on a line of its own after the progress line.
    reporter.write("\nFAILED: left running by the suite, now killed: %s\n"
                   % said, red=True, bold=True)
    if session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(scope="session")
def wine_session():
    """One wineserver, with Wine's helpers, for the whole session; None, or
    why Wine cannot start."""
    try:
        wine.start()
    except wine.WineError as e:
        WINE["error"] = str(e)
    yield WINE.get("error")
    wine.stop()


def needs_wine(item):
    return item.get_closest_marker("windows") or "wine_session" in item.fixturenames


# A worker's hold on Wine: a process of its own, so that while a new prefix
# is made only the tests that run Wine wait for it.  It leaves the session
# when the worker closes its standard input, or ends.
HOLD = """
import sys
sys.path.insert(0, sys.argv[1])
from probe import wine
with wine.session():
    sys.stdin.read()
"""


@pytest.fixture(scope="session", autouse=True)
def _one_wine_server_throughout(request):
    """A suite with Windows tests in it keeps a Wine session for all of
    its time, on every worker: each run of a tool (handouts, reveal) joins
    the running server instead of starting and stopping one of its own.  A
    tool's own start and last stop are tried in prefixes of their own
    (test_machines)."""
    if not any(needs_wine(item) for item in request.session.items):
        yield
        return
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(ROOT / "tools")],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    yield
    holder.stdin.close()
    try:
        holder.wait(timeout=wine.TIMEOUT)
    except subprocess.TimeoutExpired:
        holder.kill()
        holder.wait()


@pytest.fixture(autouse=True)
def _wine_for_windows_tests(request):
    """A Windows test runs in the session's Wine, or is skipped when Wine
    cannot start: test_wine_starts alone fails, with Wine's own words."""
    if request.node.get_closest_marker("windows"):
        if request.getfixturevalue("wine_session"):
            pytest.skip("Wine cannot start (see test_wine_starts)")


# One run of the Linux handout under gdb, with the store read at each
# stage of its life: before the initialiser, at main, after the fill, at exit.
STAGES = ("*__libc_csu_gala", "*main", "*print_starbase", "_exit")
TRACE = """
calls = counter(%r)
stop(%r)
out["addr"] = {s: addr(s) for s in ("starbase", "sc", "galaxy_name")}
out["names"] = [word(out["addr"]["galaxy_name"] + 4 * i) for i in range(6)]
out["texts"] = [cstr(p) for p in out["names"]]
for where in %r:
    if where != %r:
        stop(where)
    out[where] = {"starbase": read(out["addr"]["starbase"], 120),
                  "sc": read(out["addr"]["sc"], 61)}
finish()
out["initialiser_calls"] = calls.hits
""" % (STAGES[0], STAGES[0], STAGES, STAGES[0])


@pytest.fixture(scope="session")
def course_key(tmp_path_factory):
    """A course key, made as an instructor makes one (tools/handouts --new-key)."""
    from support.sets import once
    from support.tools import run_tool
    return once(tmp_path_factory, "key",
                lambda where: run_tool("handouts", "--new-key", where / "course.key")) / "course.key"


@pytest.fixture(scope="session")
def linux_trace():
    from probe import LINUX, gdb
    return gdb.session(LINUX, TRACE)


@pytest.fixture(scope="session")
def message(linux_trace):
    """The hidden message, as the Linux process holds it at main."""
    from probe import store
    return store.cstring(linux_trace["*main"]["sc"][store.MESSAGE])


@pytest.fixture
def far_zone():
    """The machine's zone, for this process and those it starts, FAR_ZONE
    for the test: a time read or shown in the machine's zone instead of the
    course's is a day off."""
    with machine_zone(FAR_ZONE):
        yield FAR_ZONE
