"""Other people's machines: odd paths and TMPDIRs, their own Wine prefix, a
Wine that cannot start, a make with nothing to do, set-up without root."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from probe import DIST, MESSAGE, REPORT, ROOT, hidden
from probe.run import run

ODD = "a dir é ü 星 $(x) 'q'"


@pytest.fixture
def odd_handout(tmp_path):
    folder = tmp_path / ODD / "handout"
    folder.mkdir(parents=True)
    for name in ("starchart", "starchart.exe"):
        shutil.copy2(DIST / name, folder / name)
    return folder


def test_reveal_with_odd_paths_and_the_users_prefix(tmp_path, odd_handout):
    """A TMPDIR with a space beside a file that its first word names, a
    handout under characters outside any code page, the user's own
    WINEPREFIX: the message on both, and nothing of theirs touched."""
    (tmp_path / "x").mkdir()
    (tmp_path / "x/tmp").write_text("precious\n")
    (tmp_path / "x/tmp dir").mkdir()
    env = dict(os.environ, TMPDIR=str(tmp_path / "x/tmp dir"),
               WINEPREFIX=str(tmp_path / "my everyday prefix"))
    proc = subprocess.run([sys.executable, str(ROOT / "tools/reveal"),
                           str(odd_handout)], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().count("message    " + MESSAGE) == 2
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


def test_wine_that_cannot_start_is_said_once(tmp_path):
    """The Windows tests are skipped, the one that starts Wine fails with
    Wine's own words, and the Linux tests still run."""
    (tmp_path / "a file").write_text("")
    env = dict(os.environ, STARCHART_WINEPREFIX=str(tmp_path / "a file/prefix"))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rfs",
                           "tests/test_report.py", "-k",
                           "plain or wine_starts or hundred"],
                          cwd=ROOT, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300)
    assert proc.returncode == 1
    summary = proc.stdout.splitlines()[-1]
    assert "1 failed, 2 passed, 2 skipped" in summary, proc.stdout
    assert "FAILED tests/test_report.py::test_wine_starts" in proc.stdout
    assert "Not a directory" in proc.stdout
    assert proc.stdout.count("Traceback") <= 1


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
                              text=True, timeout=300)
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
    for tool in ("sh", "grep", "sed", "tail", "mkdir", "cat", "env"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    return tree, {"PATH": str(bin_dir)}


def run_setup(tree, env, *stages):
    return subprocess.run([str(tree / "tools/setup"), *stages], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)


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
