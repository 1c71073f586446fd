"""The course targets of the Makefile, run for real on a copy of this tree
with PYTHON set to a stand-in that logs the arguments a tool would get:
odd paths reach their places as given, empty values and newlines are
refused, and make grade writes nothing but the grades on standard output."""

import json
import os
import re
import shutil
import subprocess

import pytest

from probe import ROOT

# What a path may hold; a marker appears if the shell or make ran any of it.
ODD = ['back`touch "$MARK-backquote"`quote',
       'make $(shell touch "$$MARK-make") expands',
       "quotes 'single' \"double\"",
       "dollars $HOME ${HOME} $$ $",
       "spaces, é ü 星",
       "#;|&*?[]<>\\ and ~"]
# Prints what a tool prints: the grades on standard output, a summary on
# standard error.
TOOL = '''#!/usr/bin/python3
import json, os, sys
with open(os.environ["RECORD"], "w") as f:
    json.dump(sys.argv[1:], f)
print("id,answer,correct")
print("a001,Messier_doors_bread,1")
print("grade: 1 learner", file=sys.stderr)
'''
CSV = ["id,answer,correct", "a001,Messier_doors_bread,1"]
OPTIONS = {"COURSE": "--course", "DEADLINE": "--deadline", "TIMEZONE": "--timezone",
           "HAND_IN": "--hand-in", "ID_COLUMN": "--id-column", "JOBS": "--jobs",
           "ANSWER_COLUMN": "--answer-column", "TIME_COLUMN": "--time-column",
           "GRADEBOOK": "--gradebook", "ASSIGNMENT": "--assignment", "POINTS": "--points"}
COURSE_VARS = ("ROSTER", "KEY", "OUT", "FORCE", "ADD", "ANSWERS", "SUBMISSIONS",
               "FOLDER", *OPTIONS)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """This tree as it stands, without git or build outputs."""
    where = tmp_path_factory.mktemp("make") / "tree"
    shutil.copytree(ROOT, where, symlinks=True, ignore=shutil.ignore_patterns(
        ".git", "build", "dist", "handouts", "__pycache__"))
    return where


@pytest.fixture
def make(tree, tmp_path):
    """make(*args) in the tree, or with -C from elsewhere: (status, argv
    the tool got or None, stdout, stderr)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # the tool, and a dpkg-query to which set-up lacks nothing
    for name, text in (("course-tool", TOOL),
                       ("dpkg-query", "#!/bin/sh\nprintf 'ii '\n")):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    record = tmp_path / "argv.json"

    def run(*args, env=None, path=(), from_elsewhere=False):
        if record.exists():
            record.unlink()
        base = {k: v for k, v in os.environ.items() if k not in COURSE_VARS
                and k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
        base.update(PATH=os.pathsep.join([*map(str, path), str(bin_dir),
                                          os.environ["PATH"]]),
                    RECORD=str(record), MARK=str(tmp_path / "ran"),
                    SOURCE_DATE_EPOCH="1700000000")
        where = ["-C", str(tree)] if from_elsewhere else []
        proc = subprocess.run(["make", *where, *args, "PYTHON=course-tool"],
                              env={**base, **(env or {})},
                              cwd=tmp_path if from_elsewhere else tree,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=30)
        argv = json.loads(record.read_text()) if record.exists() else None
        assert not list(tmp_path.glob("ran*")), "a path was run as a command"
        return proc.returncode, argv, proc.stdout, proc.stderr
    return run


def as_given(path):
    return "./" + path if path.startswith("-") else path


@pytest.mark.parametrize("name", ODD + ["-dash", "--help"])
def test_arguments_reach_their_places(make, tmp_path, name):
    odd = name if name.startswith("-") else str(tmp_path / name)
    roster, key, out = odd + ".csv", odd + ".key", odd + " out"
    cases = [
        (["handouts", "ROSTER=" + roster, "KEY=" + key, "OUT=" + out, "FORCE=1"],
         ["tools/handouts", as_given(roster), "--key", as_given(key), "--out",
          as_given(out), "--force"]),
        (["grade", "SUBMISSIONS=" + roster, "ANSWERS=" + key],
         ["tools/grade", as_given(key), as_given(roster)]),
        (["grade", "SUBMISSIONS=" + roster, "OUT=" + out],
         ["tools/grade", as_given(out + "/answers.csv"), as_given(roster)]),
        (["reveal", "FOLDER=" + out], ["tools/reveal", as_given(out)]),
    ]
    for args, argv in cases:
        status, got, _, stderr = make(*args)
        assert (status, got) == (0, argv), stderr


@pytest.mark.parametrize("target, names", [
    ("handouts", ["ADD", "COURSE", "DEADLINE", "TIMEZONE", "HAND_IN", "ID_COLUMN", "JOBS"]),
    ("grade", ["ID_COLUMN", "ANSWER_COLUMN", "TIME_COLUMN", "DEADLINE", "TIMEZONE",
               "GRADEBOOK", "ASSIGNMENT", "POINTS"]),
])
def test_options_reach_the_tools_as_given(make, tmp_path, target, names):
    """Every option a real export needs, each an odd value, reaches the
    tool as one argument after its option, and only when given."""
    values = {n: "1" if n == "ADD" else ODD[i % len(ODD)] + " " + n
              for i, n in enumerate(names)}
    first = (["ROSTER=r.csv", "KEY=k"] if target == "handouts" else ["SUBMISSIONS=s.csv"])
    status, got, _, stderr = make(target, *first, *("%s=%s" % kv for kv in values.items()))
    assert status == 0, stderr
    for name, value in values.items():
        if name == "ADD":
            assert "--add" in got
        else:
            at = got.index(OPTIONS[name])
            want = as_given(value) if name == "GRADEBOOK" else value
            assert got[at + 1] == want, (name, got)
    status, bare, _, _ = make(target, *first)
    assert status == 0 and not set(OPTIONS.values()) & set(bare) and "--add" not in bare


@pytest.mark.parametrize("args, env, argv", [
    (["handouts", "ROSTER=r.csv", "KEY=k"], {},
     ["tools/handouts", "r.csv", "--key", "k", "--out", "handouts"]),
    (["handouts", "ROSTER=r.csv", "KEY=k", "FORCE="], {},
     ["tools/handouts", "r.csv", "--key", "k", "--out", "handouts"]),
    (["handouts"], {"ROSTER": ODD[1], "KEY": ODD[0]},
     ["tools/handouts", ODD[1], "--key", ODD[0], "--out", "handouts"]),
    (["grade", "SUBMISSIONS=s.csv"], {},
     ["tools/grade", "handouts/answers.csv", "s.csv"]),
    (["grade"], {"SUBMISSIONS": ODD[3]},
     ["tools/grade", "handouts/answers.csv", ODD[3]]),
    (["-o", "all", "reveal"], {}, ["tools/reveal", "dist"]),
], ids=["defaults", "FORCE empty", "from the environment", "grade's defaults",
        "grade from the environment", "reveal's default"])
def test_defaults(make, args, env, argv):
    status, got, _, stderr = make(*args, env=env)
    assert (status, got) == (0, argv), stderr


HANDOUTS = "usage: make handouts ROSTER="
GRADE = "usage: make grade SUBMISSIONS="
REVEAL = "usage: make reveal"


@pytest.mark.parametrize("args, said", [
    (["handouts"], HANDOUTS),
    (["handouts", "KEY=k"], HANDOUTS),
    (["handouts", "ROSTER=r"], HANDOUTS),
    (["handouts", "ROSTER=", "KEY=k"], HANDOUTS),
    (["handouts", "ROSTER=r", "KEY="], HANDOUTS),
    (["handouts", "ROSTER=r", "KEY=k", "OUT="], HANDOUTS),
    (["handouts", "ROSTER=r", "KEY=k", "FORCE=yes"], HANDOUTS),
    (["grade"], GRADE),
    (["grade", "SUBMISSIONS="], GRADE),
    (["grade", "SUBMISSIONS=s", "OUT="], GRADE),
    (["grade", "SUBMISSIONS=s", "ANSWERS="], GRADE),
    (["reveal", "FOLDER="], REVEAL),
    (["handouts", "ROSTER=a\nb", "KEY=k"], "ROSTER holds a newline"),
    (["handouts", "ROSTER=r", "KEY=k", "OUT=a\n"], "OUT holds a newline"),
    (["grade", "SUBMISSIONS=s\nt"], "SUBMISSIONS holds a newline"),
    (["grade", "SUBMISSIONS=s", "OUT=a\nb"], "ANSWERS holds a newline"),
    (["reveal", "FOLDER=a\nb"], "FOLDER holds a newline"),
    (["handouts", "ROSTER=r", "KEY=k", "DEADLINE=a\nb"], "DEADLINE holds a newline"),
    (["grade", "SUBMISSIONS=s", "POINTS=1\n2"], "POINTS holds a newline"),
    (["handouts", "ROSTER=r", "KEY=k", "ADD=yes"], HANDOUTS),
])
def test_refused(make, args, said):
    status, got, stdout, stderr = make(*args)
    assert (status, got, stdout) == (2, None, "")
    assert stderr.startswith(said) or stderr.startswith("make %s: %s" % (args[0], said)), stderr


def make_version():
    line = subprocess.run(["make", "--version"], stdout=subprocess.PIPE,
                          text=True).stdout.splitlines()[0]
    return tuple(int(n) for n in re.findall(r"\d+", line))


def test_grade_writes_only_the_grades(make, tree, tmp_path):
    """Even while set-up installs what grade lacks (here, stand-ins that
    find nothing installed and install it)."""
    fakes = tmp_path / "fakes"
    fakes.mkdir()
    for name, body in {"dpkg-query": "exit 1", "dpkg": "exit 0",
                       "apt-get": "echo apt-get says", "sudo": 'exec "$@"'}.items():
        (fakes / name).write_text("#!/bin/sh\n%s\n" % body)
        (fakes / name).chmod(0o755)
    status, argv, stdout, stderr = make("grade", "SUBMISSIONS=s.csv", path=[fakes],
                                         from_elsewhere=True)
    assert status == 0, stderr
    assert "setup: grade: installing python3" in stderr
    assert "grade: 1 learner" in stderr
    lines = stdout.splitlines()
    if make_version() < (4, 4, 1):
        # An older make says where it is before it reads the Makefile.
        assert lines[0] == "make: Entering directory '%s'" % tree
        assert lines[-1] == "make: Leaving directory '%s'" % tree
        lines = lines[1:-1]
    assert lines == CSV
