"""The report of each deliverable, run on its own platform."""

import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from probe import GOLDEN, LINUX, WINDOWS
from probe.run import run

ON_WINE = pytest.mark.windows
BOTH = pytest.mark.parametrize(
    "program", [LINUX, pytest.param(WINDOWS, marks=ON_WINE)],
    ids=["linux", "windows"])


def test_wine_starts(wine_session):
    assert wine_session is None, wine_session


def callers_environment(caller, monkeypatch, tmp_path):
    """Make this process's environment one a run may start from: a bare
    one (only PATH, HOME and USER, as env -i gives a job), a login-like one
    (a runtime folder of the user's, a desktop named), or any with TMPDIR
    set.  Wine's own environment is made from it."""
    if caller == "bare":
        keep = ("PATH", "HOME", "USER", "WINEPREFIX")
        for k in list(os.environ):
            if k not in keep:
                monkeypatch.delenv(k)
    elif caller == "login":
        runtime = tmp_path / "run-user"
        runtime.mkdir(mode=0o700)
        for k, v in (("XDG_RUNTIME_DIR", str(runtime)), ("LANG", "C.UTF-8"),
                     ("WAYLAND_DISPLAY", "wayland-0"), ("DISPLAY", ":77"),
                     ("XDG_SESSION_TYPE", "wayland")):
            monkeypatch.setenv(k, v)
    elif caller == "tmpdir":
        (tmp_path / "t m p").mkdir()
        monkeypatch.setenv("TMPDIR", str(tmp_path / "t m p"))


@BOTH
@pytest.mark.parametrize("args, env, caller", [
    ((), None, None),
    (("",), None, None),
    (("\xe9t\xe9", "\U0001f30c", "-h", "--help", "/?"), None, None),
    (tuple("arg%d" % i for i in range(3000)), None, None),
    ((), {}, None),
    ((), None, "bare"),
    ((), {}, "bare"),
    ((), None, "login"),
    ((), {}, "login"),
    ((), None, "tmpdir"),
    ((), {}, "tmpdir"),
], ids=["plain", "empty-arg", "non-ascii-and-options", "many-args", "empty-env",
        "bare", "bare-empty-env", "login", "login-empty-env", "tmpdir",
        "tmpdir-empty-env"])
def test_report_is_golden(program, args, env, caller, monkeypatch, tmp_path):
    callers_environment(caller, monkeypatch, tmp_path)
    proc = run(program, args, env=env)
    assert proc.stdout == GOLDEN[program]
    assert proc.stderr == b""
    assert proc.returncode == 0


def test_raw_non_utf8_argument_changes_nothing():
    proc = run(LINUX, [b"\xff\xfe\x80", b"\x01"])
    assert (proc.returncode, proc.stdout) == (0, GOLDEN[LINUX])


@BOTH
def test_a_hundred_runs_are_identical(program):
    with ThreadPoolExecutor(4) as pool:
        outputs = set(pool.map(lambda _: run(program).stdout, range(100)))
    assert outputs == {GOLDEN[program]}


def test_golden_files_hold_the_layout():
    """The golden files themselves against the report's fixed texts, so that
    a regenerated golden cannot drift from the format."""
    for program, newline in ((LINUX, b"\n"), (WINDOWS, b"\r\n")):
        lines = GOLDEN[program].split(newline)
        assert lines[-1] == b"" and len(lines) == 9
        assert lines[0] == b"-" * 14 + b"GALAXY DATABASE" + b"-" * 13
        assert lines[1] == b"Galaxy name | Existence of life | Distance from Earth"
        assert lines[2] == b"-" * 43
        names = [b"NGS 2366", b"Andromeda", b"Messier", b"Sombrero",
                 b"Triangulum"]
        for name, row in zip(names, lines[3:8]):
            left, life, distance = row.split(b" | ")
            assert left == name.rjust(11)
            assert life == b" IS NOT INHABITED"
            assert distance == b"%d" % int(distance)
    assert b"DARK" not in GOLDEN[LINUX]


def close_stdout():
    os.close(1)


# A report that cannot be written is a failure: status non-zero and one line
# on standard error naming the cause.  Under Wine the cause of a closed
# stdout is Wine's to name, not always truly.
@pytest.mark.parametrize("program, stdout, cause", [
    (LINUX, "/dev/full", b"No space left on device"),
    pytest.param(WINDOWS, "/dev/full", b"No space left on device",
                 marks=ON_WINE),
    (LINUX, None, b"Bad file descriptor"),
    pytest.param(WINDOWS, None, None, marks=ON_WINE),
], ids=["linux-full", "windows-full", "linux-closed", "windows-closed"])
def test_write_failure_is_reported(program, stdout, cause):
    if stdout is None:
        proc = run(program, preexec_fn=close_stdout)
    else:
        with open(stdout, "wb") as f:
            proc = run(program, stdout=f)
    assert proc.returncode != 0
    (line,) = proc.stderr.splitlines()
    assert line.startswith(b"starchart: cannot write the report: ")
    if cause:
        assert line.endswith(b": " + cause)


@pytest.mark.parametrize("to", ["file", "pipe"])
def test_report_leaves_in_one_write(tmp_path, to):
    """stdout is buffered whole when it is not a terminal."""
    trace = tmp_path / "trace"
    cmd = ["strace", "-e", "trace=write", "-e", "signal=none", "-qq",
           "-o", str(trace), str(LINUX)]
    if to == "file":
        with open(tmp_path / "out", "wb") as f:
            subprocess.run(cmd, stdout=f, check=True, timeout=20)
        assert (tmp_path / "out").read_bytes() == GOLDEN[LINUX]
    else:
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, check=True,
                              timeout=20)
        assert proc.stdout == GOLDEN[LINUX]
    writes = [line for line in trace.read_text().splitlines()
              if line.startswith("write(")]
    size = len(GOLDEN[LINUX])
    assert len(writes) == 1 and writes[0].startswith("write(1, ")
    assert writes[0].endswith("= %d" % size)
