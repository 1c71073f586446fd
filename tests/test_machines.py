"""Other people's machines: odd paths and TMPDIRs, bare and login-like
environments, their own Wine prefix and wineserver, several sessions at
once, a Wine that cannot start, a make with nothing to do, a dist/ built
elsewhere, set-up without root."""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from probe import DIST, MESSAGE, REPORT, ROOT, hidden, wine
from probe.run import run
from support.places import font_caches
from support.tools import DPKG_HAS_ALL, run_tool, tool_process

ODD = "a dir é ü 星 $(x) 'q'"


@pytest.fixture
def odd_handout(tmp_path):
    folder = tmp_path / ODD / "handout"
    folder.mkdir(parents=True)
    for name in ("starchart", "starchart.exe"):
        shutil.copy2(DIST / name, folder / name)
    return folder


@pytest.fixture
def new_prefix(tmp_path):
    """A path for a Wine prefix of its own, removed afterwards (a prefix is
    half a gigabyte, and pytest keeps its last runs' folders)."""
    prefix = tmp_path / "a prefix"
    yield prefix
    if prefix.exists():
        wine.end(prefix)
        # Wine keeps a folder per prefix, named for its device and inode,
        # in a private folder of its own under /tmp.
        st = prefix.stat()
        for server in Path("/tmp").glob("wine-*/server-%x-%x" % (st.st_dev, st.st_ino)):
            shutil.rmtree(server)
            with contextlib.suppress(OSError):
                server.parent.rmdir()
        shutil.rmtree(prefix)


def test_reveal_with_odd_paths_and_the_users_prefix(tmp_path, odd_handout):
    """A TMPDIR with a space beside a file that its first word names, a
    handout under characters outside any code page, the user's own
    WINEPREFIX: the message on both, and nothing of theirs touched."""
    (tmp_path / "x").mkdir()
    (tmp_path / "x/tmp").write_text("precious\n")
    (tmp_path / "x/tmp dir").mkdir()
    env = dict(os.environ, TMPDIR=str(tmp_path / "x/tmp dir"),
               WINEPREFIX=str(tmp_path / "my everyday prefix"))
    proc = tool_process("reveal", odd_handout, env=env, timeout=60)
    assert proc.stdout.count("message    " + MESSAGE) == 2
    assert (tmp_path / "x/tmp").read_text() == "precious\n"
    assert not (tmp_path / "my everyday prefix").exists()


@pytest.mark.windows
def test_runs_and_debuggers_from_an_odd_path(odd_handout, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(odd_handout.parent))
    for name, platform in (("starchart", "linux"), ("starchart.exe", "windows")):
        for env in (None, {}):
            proc = run(odd_handout / name, env=env)
            assert (proc.returncode, proc.stdout, proc.stderr) == \
                (0, REPORT[platform], b""), (name, env)
    assert hidden.problems(hidden.linux(odd_handout / "starchart"), MESSAGE) == []
    assert hidden.problems(hidden.windows(odd_handout / "starchart.exe"),
                           MESSAGE) == []


def caller(kind, tmp_path):
    """An environment a user's job may start make or a tool from: bare (as
    env -i gives it, TMPDIR set or not) or login-like (a runtime folder, a
    desktop named)."""
    env = {k: os.environ[k] for k in ("PATH", "HOME", "USER") if k in os.environ}
    if kind == "bare-tmpdir":
        (tmp_path / "t m p").mkdir()
        env["TMPDIR"] = str(tmp_path / "t m p")
    elif kind == "login":
        (tmp_path / "run-user").mkdir(mode=0o700)
        env.update(LOGNAME=env.get("USER", "u"), SHELL="/bin/sh", LANG="C.UTF-8",
                   XDG_RUNTIME_DIR=str(tmp_path / "run-user"),
                   WAYLAND_DISPLAY="wayland-0", DISPLAY=":77",
                   XDG_SESSION_TYPE="wayland")
    return env


@pytest.mark.windows
@pytest.mark.parametrize("kind", ["bare", "bare-tmpdir", "login"])
@pytest.mark.parametrize("command", ["make run-windows", "tools/reveal"])
def test_tools_from_bare_and_login_environments(tmp_path, kind, command):
    """The report and nothing else from Wine; the message on both files."""
    make = command.startswith("make")
    cmd = ["make", "run-windows"] if make else [sys.executable, "tools/reveal"]
    proc = wine.run(cmd, env=caller(kind, tmp_path), cwd=ROOT, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, b"")
    if make:
        assert proc.stdout.endswith(REPORT["windows"])
    else:
        assert proc.stdout.decode().count("message    " + MESSAGE) == 2


# --- Wine sessions sharing a prefix ---

def servers(prefix):
    """The wineservers running on `prefix`, by pid."""
    return wine.processes(prefix, "wineserver")


def settled(prefix, want, seconds=10):
    deadline = time.monotonic() + seconds
    while servers(prefix) != want and time.monotonic() < deadline:
        time.sleep(0.1)
    return servers(prefix)


def reveal(env):
    tool_process("reveal", env=env, timeout=120)


@pytest.mark.windows
def test_a_session_leaves_the_server_others_use():
    """tools/reveal ends its session while this one goes on."""
    # Seen twice, a second apart: not a `wineserver -p` of another session
    # that finds the server running and is gone at once.
    before = servers(wine.prefix())
    time.sleep(1)
    before &= servers(wine.prefix())
    assert before
    reveal(dict(os.environ))
    assert before <= servers(wine.prefix())


def copied_prefix(where):
    """A prefix of its own in `where`, a copy of the project's but for its
    sessions' lock and what runs put on its C: drive and take off again:
    making one takes Wine seconds, and is tried by make run-windows."""
    top = wine.prefix()

    def ignore(folder, names):
        if folder == str(top):
            return [wine.LOCK]
        if folder == str(top / "drive_c"):
            return [n for n in names if n == "starchart" or n.startswith("handouts-")]
        return ["Temp"] if os.path.basename(os.path.dirname(folder)) == "users" else []

    def copy(source, target):
        with contextlib.suppress(FileNotFoundError):    # the server's registry saved meanwhile
            shutil.copy2(source, target)
    shutil.copytree(top, where, symlinks=True, ignore=ignore, copy_function=copy)
    return where


def test_the_last_session_stops_only_a_server_a_session_started(new_prefix):
    prefix = copied_prefix(new_prefix)
    env = dict(os.environ, STARCHART_WINEPREFIX=str(prefix))
    reveal(env)
    assert settled(prefix, set()) == set()
    own = dict(wine.env(), WINEPREFIX=str(prefix))
    subprocess.run(["wineserver", "-p"], env=own, check=True, timeout=60)
    try:
        theirs = servers(prefix)
        assert theirs
        reveal(env)
        assert theirs <= servers(prefix)
    finally:
        subprocess.run(["wineserver", "-k"], env=own, timeout=60)


def test_wine_that_cannot_start_is_said_once(tmp_path):
    """The Windows tests are skipped, the one that starts Wine fails with
    Wine's own words, and the Linux tests still run."""
    (tmp_path / "a file").write_text("")
    env = dict(os.environ, STARCHART_WINEPREFIX=str(tmp_path / "a file/prefix"))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rfs",
                           "tests/test_report.py", "-k",
                           "plain or wine_starts or hundred"],
                          cwd=ROOT, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=60)
    assert proc.returncode == 1
    summary = proc.stdout.splitlines()[-1]
    assert "1 failed, 2 passed, 2 skipped" in summary, proc.stdout
    assert "FAILED tests/test_report.py::test_wine_starts" in proc.stdout
    assert "Not a directory" in proc.stdout
    assert proc.stdout.count("Traceback") <= 1


LEAKING = """
import subprocess

def test_leaves_a_process():
    subprocess.Popen(["sleep", "600"], start_new_session=True)

def test_fails():
    assert False
"""


def inner_suite(tmp_path, source, *args, **env):
    """The suite's conftest over one test file of `source`, in a prefix of
    its own, with `args` and `env` added: its run."""
    (tmp_path / "test_inner.py").write_text(source)
    env = dict(os.environ, PYTHONPATH="%s:%s" % (ROOT / "tests", ROOT / "tools"),
               STARCHART_WINEPREFIX=str(tmp_path / "prefix"), **env)
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-c", str(ROOT / "pytest.ini"),
                           "--rootdir", str(tmp_path), "-p", "conftest", *args,
                           str(tmp_path / "test_inner.py")],
                          cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=60)


@pytest.mark.parametrize("how", [["-x"], ["-n", "2"]], ids=["first-failure", "workers"])
def test_a_process_the_suite_leaves_is_a_failure_and_killed(tmp_path, how):
    """Whether the suite stops at its first failure or runs on workers,
    what it started and left running is said, killed, and fails it."""
    proc = inner_suite(tmp_path, LEAKING, *how)
    assert proc.returncode == 1, proc.stdout
    said = [l for l in proc.stdout.splitlines() if "left running by the suite" in l]
    assert len(said) == 1, proc.stdout
    (line,) = said
    assert line.startswith("FAILED: ") and line.endswith("sleep 600")
    pid = int(line.split(": ")[-1].split()[0])
    assert not os.path.exists("/proc/%d" % pid) or \
        Path("/proc/%d/stat" % pid).read_text().split(") ")[1].startswith("Z")


WAITING = """
import os
from pathlib import Path

import pytest

def test_runs_while_the_prefix_is_made():
    assert not Path(os.environ["MADE"]).exists()

@pytest.mark.windows
def test_runs_in_the_prefix_made():
    assert Path(os.environ["MADE"]).exists()
"""


def test_only_the_tests_that_run_wine_wait_for_a_new_prefix(tmp_path):
    """A session begun without its prefix holds Wine from a process of its
    own: a test that needs no Wine runs while the prefix is being made (a
    wineboot that takes 5 s), and a Windows test waits for it."""
    made, bin_dir = tmp_path / "made", tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in (("wineboot", '[ -e "%s" ] || { sleep 5; touch "%s"; }' % (made, made)),
                       ("wineserver", "exit 0")):
        (bin_dir / name).write_text("#!/bin/sh\n%s\n" % body)
        (bin_dir / name).chmod(0o755)
    proc = inner_suite(tmp_path, WAITING, MADE=str(made),
                       PATH="%s:%s" % (bin_dir, os.environ["PATH"]))
    assert proc.returncode == 0, proc.stdout
    assert "2 passed" in proc.stdout, proc.stdout


def mtimes():
    files = [*DIST.iterdir(), *ROOT.glob("build/*/CMakeCache.txt"),
             *ROOT.glob("build/*/source-date-epoch")]
    return {str(f): f.stat().st_mtime_ns for f in files}


def test_make_with_nothing_to_do_writes_nothing():
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL")}
    for run_ in ("settle", "again"):
        before = mtimes()
        proc = subprocess.run(["make", "-C", str(ROOT), "-j4", "all"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert "jobserver" not in proc.stderr
    assert mtimes() == before


# --- set-up, with stand-ins for the system's tools ---

def stand_ins(tmp_path, uid, apt_get="exit 1"):
    """A copy of tools/setup and a PATH on which nothing is installed, the
    i386 architecture is not added, id says `uid`, and there is no sudo."""
    tree = tmp_path / "tree"
    (tree / "tools").mkdir(parents=True)
    shutil.copy2(ROOT / "tools/setup", tree / "tools/setup")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    scripts = {"dpkg-query": "exit 1", "dpkg": "exit 0",
               "id": "echo %d" % uid, "apt-get": apt_get}
    for name, body in scripts.items():
        (bin_dir / name).write_text("#!/bin/sh\n%s\n" % body)
        (bin_dir / name).chmod(0o755)
    for tool in ("sh", "awk", "grep", "sed", "tail", "mkdir", "cat", "env"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    return tree, {"PATH": str(bin_dir)}


def run_setup(tree, env, *stages):
    return subprocess.run([str(tree / "tools/setup"), *stages], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=20)


def test_setup_without_root_or_sudo_says_everything_once(tmp_path):
    tree, env = stand_ins(tmp_path, uid=1000)
    proc = run_setup(tree, env, "build")
    assert proc.returncode != 0
    lines = proc.stderr.splitlines()
    assert "    dpkg --add-architecture i386" in lines
    assert "    apt-get update" in lines
    (install,) = [l for l in lines if l.startswith("    apt-get install ")]
    # every stage's packages, not only this one's
    for p in ("cmake", "g++-mingw-w64-i686-win32", "wine32:i386", "gdb",
              "python3-pefile", "ninja-build"):
        assert p in install.split()
    assert "adding" not in proc.stdout + proc.stderr.replace(
        "dpkg --add-architecture", "")
    assert not (tree / "build").exists() or not (tree / "build/setup.log").exists()


def test_setup_failure_shows_the_log(tmp_path):
    tree, env = stand_ins(tmp_path, uid=0,
                          apt_get='echo "E: Unable to locate package $4"; exit 100')
    proc = run_setup(tree, env, "build")
    assert proc.returncode != 0
    assert "build/setup.log" in proc.stderr
    assert "E: Unable to locate package" in proc.stderr
    assert len(proc.stdout.splitlines()) <= 4


def test_setup_keeps_every_stages_log(tmp_path):
    tree, env = stand_ins(tmp_path, uid=0, apt_get='echo "apt-get did: $*"')
    for stage in ("build", "wine"):
        assert run_setup(tree, env, stage).returncode == 0
    log = (tree / "build/setup.log").read_text()
    assert "apt-get did: install -y -q cmake" in log
    assert "apt-get did: install -y -q wine" in log


def test_a_build_tree_of_another_toolchain_is_made_afresh(tmp_path):
    """dist/BUILDINFO names what built dist/: after a package upgrade the
    next make builds again, to the same bytes when the code is the same."""
    tree = tmp_path / "tree"
    shutil.copytree(ROOT, tree, symlinks=True, ignore=shutil.ignore_patterns(
        ".git", "build", "dist", "handouts", "__pycache__"))
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL")}
    env["SOURCE_DATE_EPOCH"] = (ROOT / "build/windows/source-date-epoch").read_text().strip()

    def make():
        subprocess.run(["make", "-C", str(tree), "all"], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=180)
        return {p: (tree / "build" / p / "CMakeCache.txt").stat().st_mtime_ns
                for p in ("linux", "windows")}

    first = make()
    (tree / "build/linux/toolchain").write_text("Package: g++=0:0-older\n")
    again = make()
    assert again["linux"] != first["linux"]
    assert again["windows"] == first["windows"]
    for name in ("starchart", "starchart.exe"):
        assert (tree / "dist" / name).read_bytes() == (DIST / name).read_bytes()


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_an_exports_buildinfo_names_its_commit(tmp_path):
    """git archive stamps the commit into .source-commit: BUILDINFO names
    it where git cannot tell it."""
    head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if head.returncode != 0:
        pytest.skip("needs a git checkout")
    archive = subprocess.run(["git", "archive", "--format=tar", "HEAD"], cwd=ROOT,
                             stdout=subprocess.PIPE, check=True).stdout
    (tmp_path / "export").mkdir()
    subprocess.run(["tar", "-x", "-C", str(tmp_path / "export")], input=archive,
                   check=True)
    proc = subprocess.run([sys.executable, "-m", "probe.toolchain"],
                          cwd=tmp_path / "export/tools", stdout=subprocess.PIPE,
                          text=True, check=True)
    assert "Commit: %s\n" % head.stdout.strip() in proc.stdout


# --- a dist/ built elsewhere: make verify ---

def handed_over(tmp_path, fake=(), flip=False):
    """A copy of dist/ as someone would hand it over, its BUILDINFO
    naming other versions of the packages `fake`, and with a byte of
    starchart.exe changed (its checksums made to match) if `flip`."""
    copy = tmp_path / "handed over"
    shutil.copytree(DIST, copy)
    info = (copy / "BUILDINFO").read_text().splitlines()
    for i, line in enumerate(info):
        if any(line.startswith("Package: %s=" % p) for p in fake):
            info[i] = line.split("=")[0] + "=0:0-fake"
    (copy / "BUILDINFO").write_text("\n".join(info) + "\n")
    if flip:
        exe = bytearray((copy / "starchart.exe").read_bytes())
        exe[0x50] ^= 1                  # in the DOS stub's text
        (copy / "starchart.exe").write_bytes(bytes(exe))
        sums = subprocess.run(["sha256sum", "starchart", "starchart.exe"],
                              cwd=copy, stdout=subprocess.PIPE, check=True)
        (copy / "SHA256SUMS").write_bytes(sums.stdout)
    return copy


def verify(folder):
    return run_tool("verify", folder, status=None)


@pytest.mark.parametrize("fake, flip, status, says", [
    ((), False, 0, ["the same bytes"]),
    (("g++", "binutils"), False, 0, ["the same bytes", "another toolchain",
                                     "g++ 0:0-fake there", "binutils 0:0-fake there"]),
    (("g++-mingw-w64-i686-win32",), True, 0, [
        "other bytes (starchart.exe), as expected: the toolchain differs",
        "g++-mingw-w64-i686-win32 0:0-fake there"]),
    ((), True, 1, ["fault: other bytes (starchart.exe) from the same toolchain"]),
], ids=["same", "toolchain-differs-same-bytes", "toolchain-differs",
        "same-toolchain-other-bytes"])
def test_verify_rebuilds_and_says_what_holds(tmp_path, fake, flip, status, says):
    proc = verify(handed_over(tmp_path, fake, flip))
    assert (proc.returncode, proc.stderr) == (status, "")
    for text in says:
        assert text in proc.stdout
    if not fake:
        assert "there," not in proc.stdout


def test_make_verify_notices_a_buildinfo_of_another_toolchain(tmp_path):
    copy = handed_over(tmp_path, fake=("cmake", "ninja-build"))
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL")}
    proc = subprocess.run(["make", "verify", "FROM=%s" % copy], cwd=ROOT, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=180)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert "cmake 0:0-fake there" in proc.stdout
    assert "ninja-build 0:0-fake there" in proc.stdout


def fifo(path):
    path.unlink()
    os.mkfifo(path)


def unknown_commit(path):
    path.write_text(path.read_text().replace(
        "Commit: ", "Commit: %s\nWas: " % ("0" * 40)))


@pytest.mark.parametrize("change, status, says", [
    (lambda d: (d / "SHA256SUMS").write_text("0" * 64 + "  starchart\n"), 1,
     "fault: starchart, starchart.exe not as SHA256SUMS lists"),
    (lambda d: (d / "BUILDINFO").unlink(), 2, "BUILDINFO: No such file"),
    (lambda d: (d / "BUILDINFO").write_text("Release: x\n"), 2,
     "BUILDINFO: no Commit"),
    (lambda d: fifo(d / "BUILDINFO"), 2, "BUILDINFO: not a regular file"),
    (lambda d: unknown_commit(d / "BUILDINFO"), 2, "is not in this clone"),
], ids=["checksums", "no-buildinfo", "not-a-buildinfo", "fifo", "unknown-commit"])
def test_verify_refuses_what_it_cannot_check(tmp_path, change, status, says):
    copy = handed_over(tmp_path)
    change(copy)
    proc = verify(copy)
    assert proc.returncode == status
    assert says in proc.stdout + proc.stderr
    assert len(proc.stderr.splitlines()) == (status == 2)


@pytest.mark.parametrize("layout", ["set", "learner"])
def test_verify_compares_a_learners_folder_without_rebuilding(tmp_path, layout):
    """A learner's programs carry their own message: the toolchain, the
    commit and the checksums are compared, and a changed file is a fault."""
    top = tmp_path / "set"
    learner = top / "learners" / "a001"     # the set's layout: SET/learners/NAME
    shutil.copytree(handed_over(tmp_path, fake=("cmake",)), learner)
    (learner / "TASK.txt").write_text("find the message\n")
    (top / "answers.csv").write_text("id,message\n")
    shutil.copy2(learner / "BUILDINFO", top / "BUILDINFO")
    folder = top if layout == "set" else learner
    proc = verify(folder)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert "cannot be rebuilt" in proc.stdout
    assert "cmake 0:0-fake there" in proc.stdout
    assert "rebuilding" not in proc.stdout
    (learner / "starchart").write_bytes(b"\x7fELF")
    proc = verify(folder)
    assert proc.returncode == 1
    assert "not as SHA256SUMS lists" in proc.stdout


@pytest.mark.windows
@pytest.mark.parametrize("given, new", [(str, True), (lambda p: os.path.relpath(p, ROOT), False)],
                         ids=["absolute", "relative"])
def test_run_windows_in_a_prefix_whose_path_holds_a_space(new_prefix, given, new, tmp_path):
    """make run-windows in a prefix named from the project: a new one made
    there (a new prefix costs Wine some 9 s of CPU: once is enough), or a
    copy of the project's, which a wineserver then served (it leaves its
    folder, named for the prefix's device and inode); nothing of either in
    the user's home but a cache (Wine would add menu entries for it)."""
    if not new:
        copied_prefix(new_prefix)
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, STARCHART_WINEPREFIX=given(new_prefix), HOME=str(home))
    proc = wine.run(["make", "-s", "run-windows"], cwd=ROOT, env=env, timeout=120)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout == REPORT["windows"]
    st = new_prefix.stat()
    assert (new_prefix / "drive_c").is_dir()
    assert list(Path("/tmp").glob("wine-*/server-%x-%x" % (st.st_dev, st.st_ino)))
    assert set(home.rglob("*")) == font_caches(home)


# --- Wine's environment, made in one place ---

@pytest.mark.parametrize("kind", ["bare", "login"])
def test_make_gives_wine_the_environment_the_probes_give_it(tmp_path, kind):
    """make run-windows runs Wine in wine.env()'s environment, no more and
    no less: a stand-in wine writes down what it was given."""
    prefix = tmp_path / "a prefix $(x)"
    (prefix / "drive_c").mkdir(parents=True)
    fakes, record = tmp_path / "bin", tmp_path / "env"
    fakes.mkdir()
    for name, text in {"wine": "#!/bin/sh\nenv >'%s'\n" % record,
                       "dpkg-query": DPKG_HAS_ALL}.items():
        (fakes / name).write_text(text)
        (fakes / name).chmod(0o755)
    env = caller(kind, tmp_path)
    env.update(PATH="%s:%s" % (fakes, env["PATH"]), STARCHART_WINEPREFIX=str(prefix),
               WINEPREFIX="/their/own", WINEDEBUG="+all")
    proc = subprocess.run(["make", "-s", "-o", "all", "run-windows"], cwd=ROOT, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    seen = dict(line.split("=", 1) for line in record.read_text().splitlines())
    seen.pop("PWD", None)
    seen.pop("SHLVL", None)
    seen.pop("_", None)
    # the probes' Wine, from a Python started where make was (which may
    # set a locale of its own, as the one make runs does)
    probes = subprocess.run(
        [sys.executable, "-c", "import json; from probe import wine; "
         "print(json.dumps(wine.env()))"], cwd=ROOT / "tools", env=env,
        stdout=subprocess.PIPE, text=True, check=True)
    want = json.loads(probes.stdout)
    assert want["WINEPREFIX"] == str(prefix)
    assert seen == want
