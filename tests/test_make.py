"""The course targets of the Makefile, run for real on a copy of this tree
with PYTHON set to a stand-in that logs the arguments a tool would get:
every option of every tool is a variable of its target, odd paths and
values reach their places as given, empty values, newlines and variables
a target does not take are refused before anything is built, and make
grade writes nothing but the grades on standard output."""

import json
import os
import re
import shutil
import subprocess

import pytest

from course import makevars
from probe import ROOT
from support.tools import DPKG_HAS_ALL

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
with open(os.environ["RECORD"] + ".env", "w") as f:
    json.dump(dict(os.environ), f)
print("id,answer,correct")
print("a001,Messier_doors_bread,1")
print("grade: 1 learner", file=sys.stderr)
'''
CSV = ["id,answer,correct", "a001,Messier_doors_bread,1"]
OPTIONS = {"COURSE": "--course", "DEADLINE": "--deadline", "TIMEZONE": "--timezone",
           "HAND_IN": "--hand-in", "ID_COLUMN": "--id-column", "JOBS": "--jobs",
           "ANSWER_COLUMN": "--answer-column", "TIME_COLUMN": "--time-column",
           "GRADEBOOK": "--gradebook", "ASSIGNMENT": "--assignment", "POINTS": "--points"}
# Every target's variables, from the tools' own parsers.
VARIABLES = {t: makevars.variables(t) for t in makevars.TARGETS}
COURSE_VARS = {n for found in VARIABLES.values() for n in found} | {"COURSE_GIVEN"}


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
                       ("dpkg-query", DPKG_HAS_ALL)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    record = tmp_path / "argv.json"

    def run(*args, env=None, path=(), from_elsewhere=False):
        if record.exists():
            record.unlink()
        # Nor what a make above the suite's own (make test X=...) exported.
        base = {k: v for k, v in os.environ.items() if k not in COURSE_VARS
                and not k.startswith("COURSE_")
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


def every_value(target):
    """{variable: value} giving every variable of the target's tool, each
    odd (every other one starting with a dash), and {dest: what the tool's
    parser must make of it}."""
    given, want = {}, {}
    actions = {a.dest: a for a in makevars.parser_of(target)._actions}
    for i, (name, v) in enumerate(VARIABLES[target].items()):
        action = actions.get(v.dest)
        if action is None:              # make's own, such as grade's OUT
            continue
        # a dash and no space: what argparse would take for an option
        text = "-" + name.lower() if i % 2 else ODD[i % len(ODD)] + " " + name
        if v.kind == "flag":
            given[name], want[action.dest] = "1", True
        elif action.type is not None:
            sample = "1/3" if action.metavar == "K/N" else "3"
            given[name], want[action.dest] = sample, action.type(sample)
        elif v.kind == "list":
            items = [ODD[i % len(ODD)] + " " + name, "-" + name.lower()]
            given[name] = ",".join(items)
            want[action.dest] = [as_given(x) for x in items] if v.path else items
        else:
            given[name], want[action.dest] = text, as_given(text) if v.path else text
    return given, want


@pytest.mark.parametrize("target", makevars.TARGETS)
def test_every_option_of_every_tool_is_a_variable(make, target):
    """Given all at once, each odd, every variable reaches the tool as
    its parser reads the option of the same name: values whole, a dash
    never taken for an option, flags set, lists item by item."""
    given, want = every_value(target)
    status, got, _, stderr = make(target, *("%s=%s" % kv for kv in given.items()))
    assert status == 0, stderr
    assert got[0] == "tools/" + target
    parsed = vars(makevars.parser_of(target).parse_args(got[1:]))
    assert {d: parsed[d] for d in want} == want


# A default is the tool's own: what is not given is not passed.
@pytest.mark.parametrize("args, env, argv", [
    (["handouts", "ROSTER=r.csv", "KEY=k"], {},
     ["tools/handouts", "r.csv", "--key", "k"]),
    (["handouts", "ROSTER=r.csv", "KEY=k", "FORCE="], {},
     ["tools/handouts", "r.csv", "--key", "k"]),
    (["handouts"], {"ROSTER": ODD[1], "KEY": ODD[0], "DEADLINE": ODD[3]},
     ["tools/handouts", ODD[1], "--key", ODD[0], "--deadline", ODD[3]]),
    (["grade", "SUBMISSIONS=s.csv"], {},
     ["tools/grade", "handouts/answers.csv", "s.csv"]),
    (["grade"], {"SUBMISSIONS": ODD[3]},
     ["tools/grade", "handouts/answers.csv", ODD[3]]),
    (["-o", "all", "reveal"], {}, ["tools/reveal"]),
    (["serve", "SET=s", "VERBOSE=1"], {"CHECK": "1"}, ["tools/serve", "s"]),
], ids=["defaults", "FORCE empty", "from the environment", "grade's defaults",
        "grade from the environment", "reveal's default", "make's own and others'"])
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
    (["handouts", "ROSTER=r", "KEY=k", "FORCE=yes"], "FORCE=yes: a flag is FORCE=1"),
    (["grade"], GRADE),
    (["grade", "SUBMISSIONS="], GRADE),
    (["grade", "SUBMISSIONS=s", "OUT="], GRADE),
    (["grade", "SUBMISSIONS=s", "ANSWERS="], GRADE),
    (["reveal", "FOLDER="], REVEAL),
    (["handouts", "ROSTER=a\nb", "KEY=k"], "ROSTER holds a newline"),
    (["handouts", "ROSTER=r", "KEY=k", "OUT=a\n"], "OUT holds a newline"),
    (["grade", "SUBMISSIONS=s\nt"], "SUBMISSIONS holds a newline"),
    (["grade", "SUBMISSIONS=s", "OUT=a\nb"], "OUT holds a newline"),
    (["reveal", "FOLDER=a\nb"], "FOLDER holds a newline"),
    (["handouts", "ROSTER=r", "KEY=k", "DEADLINE=a\nb"], "DEADLINE holds a newline"),
    (["grade", "SUBMISSIONS=s", "POINTS=1\n2"], "POINTS holds a newline"),
    (["handouts", "ROSTER=r", "KEY=k", "ADD=yes"], "ADD=yes: a flag is ADD=1"),
    (["handouts", "ROSTER=r", "KEY=k", "DEADLNE=2027-03-14"],
     "DEADLNE=: not a variable of make handouts (DEADLINE=?)"),
    (["handouts", "ROSTER=r", "KEY=k", "SUBMISSIONS=s", "FOO=1"],
     "FOO=, SUBMISSIONS=: not variables of make handouts"),
    (["handouts", "ROSTER=r", "KEY=k", "ROLE=Student,,TA"],
     "ROLE=Student,,TA: an empty item"),
    (["grade", "SUBMISSIONS=s", "CHECK=1"], "CHECK=: not a variable of make grade"),
    (["grade", "SUBMISSIONS=s", "time_format=%d"],
     "time_format=: not a variable of make grade (TIME_FORMAT=?)"),
    (["serve", "SET=s", "LISTEN="], "usage: make serve SET="),
    (["verify"], "usage: make verify FROM="),
    # dist/ is not built first: the stand-in would log its run
    (["reveal", "TIME_FORMAT=%d"], "TIME_FORMAT=: not a variable of make reveal"),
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
                       "apt-get": "echo apt-get says", "sudo": '[ "$1" != -n ] || shift; exec "$@"'}.items():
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


@pytest.mark.parametrize("args, want", [
    (["grade", "SUBMISSIONS=s.csv", "EXTENSIONS=ext.csv", "TIME_COLUMN=t"],
     ["--extensions", "ext.csv"]),
    (["grade", "SUBMISSIONS=s.csv", "TIME_FORMAT=%d %B %Y  %I:%M %p"],
     ["--time-format", "%d %B %Y  %I:%M %p"]),
    (["handouts", "ROSTER=r.csv", "KEY=k", "CHECK=1"], ["--check"]),
    (["handouts", "ROSTER=r.csv", "KEY=k", "ROLE=Student,Teaching Assistant"],
     ["--role", "Student", "--role", "Teaching Assistant"]),
    (["handouts", "REMOVE=a001,b 002", "OUT=set"], ["--remove", "a001", "--remove", "b 002"]),
    (["handouts", "MERGE=part 1,-part2", "KEY=k"], ["--merge", "part 1", "./-part2"]),
    (["handouts", "NEW_KEY=course.key"], ["--new-key", "course.key"]),
    (["serve", "SET=s", "PLAIN_HTTP=1", "LISTEN=0.0.0.0:80"],
     ["--listen", "0.0.0.0:80", "--plain-http"]),
    (["handouts", "ROSTER=r.csv", "KEY=k", "TIMEZONE=-05:00"], ["--timezone=-05:00"]),
], ids=["extensions", "time-format", "check", "roles", "remove", "merge", "new-key",
        "serve", "dash"])
def test_the_options_a_week_needs(make, args, want):
    """The options make used to drop, and the tool's other modes, which
    need no roster."""
    status, got, _, stderr = make(*args)
    assert status == 0, stderr
    at = got.index(want[0])
    assert got[at:at + len(want)] == want


@pytest.mark.parametrize("args", [
    ["handouts", "ROSTER=r", "KEY=k", "DEADLNE=2027-03-14"],
    ["grade", "SUBMISSIONS=s", "ROLE=Student"],
    ["serve", "SET=s", "LISTN=:80"],
    ["verify", "FROM=d", "OUT=x"],
    ["reveal", "FORCE=1"],
], ids=["handouts", "grade", "serve", "verify", "reveal-builds-dist-first"])
def test_refused_before_anything_is_installed_or_built(make, tmp_path, args):
    """With nothing installed: no package asked for, no build begun."""
    fakes = tmp_path / "fakes"
    fakes.mkdir()
    for name, body in {"dpkg-query": "exit 1", "apt-get": 'echo "$@" >>"$MARK-apt"',
                       "cmake": 'echo >>"$MARK-cmake"'}.items():
        (fakes / name).write_text("#!/bin/sh\n%s\n" % body)
        (fakes / name).chmod(0o755)
    status, got, stdout, stderr = make(*args, path=[fakes])
    assert (status, got, stdout) == (2, None, "")
    lines = stderr.splitlines()
    assert lines[0].startswith("make %s: " % args[0]) and "not a variable" in lines[0]
    assert all(line.startswith("make: *** ") for line in lines[1:]), stderr


def test_no_variable_of_a_target_is_one_of_the_makefiles_own():
    """A command-line variable overrides the Makefile's of that name: a
    tool's option named like one would break the Makefile."""
    text = (ROOT / "Makefile").read_text()
    defined = set(re.findall(r"^(?:override |export )*([A-Za-z_][A-Za-z0-9_]*)\s*[:?+]?=",
                             text, re.M))
    targets, own = makevars.documented()
    taken = {n: t for t, found in VARIABLES.items() for n in found if n not in
             makevars.TARGETS[t].own}
    assert not set(taken) & (defined - set(own)), set(taken) & defined
    phony = text.split(".PHONY:")[1].split("\n")[0].split()
    assert sorted(t for t, _ in targets) == sorted(phony)
    course = re.search(r"^COURSE_TARGETS = (.*)$", text, re.M).group(1).split()
    assert sorted(course) == sorted(makevars.TARGETS)


@pytest.mark.parametrize("command, missing, status, said", [
    ("check", "elftools", 0, []),
    ("run", "elftools", 1, ["make handouts: cannot read the options of tools/handouts: "
                            "no module elftools"]),
    ("check", "course.gone", 1, ["make handouts: cannot read the options of tools/handouts: "
                                 "no module course.gone"]),
], ids=["before-setup", "after-setup", "ours"])
def test_a_tool_that_cannot_be_read_yet(monkeypatch, capsys, command, missing, status, said):
    """Before set-up has installed what a tool imports its variables are
    judged when it runs, after set-up; then, or for a module of ours, in
    one line."""
    from course import frontend

    def gone(name):
        raise ModuleNotFoundError("No module named %r" % missing, name=missing)
    monkeypatch.setattr(makevars.importlib, "import_module", gone)
    args = [command, "handouts"] + (["python3"] if command == "run" else [])
    assert frontend.call(makevars.tool, makevars.main, args) == status
    assert capsys.readouterr().err.splitlines() == said


def test_make_help_lists_every_target_and_its_variables(make):
    status, got, stdout, stderr = make("help")
    assert (status, got, stderr) == (0, None, "")
    for target, _ in makevars.documented()[0]:
        assert re.search(r"^make %s\b" % target, stdout, re.M), target
    for target, found in VARIABLES.items():
        assert makevars.usage(target, found)[len("usage: "):] in stdout
        for v in found.values():
            assert "    %s " % v.form() in stdout, v.name
    sections = {part.split()[1]: part.splitlines() for part in stdout.split("\n\n")
                if part.startswith("make ")}
    for target, found in VARIABLES.items():
        for v in found.values():             # each says what it is, and whether it is needed
            assert v.help.strip(), "make %s %s= says nothing of itself" % (target, v.name)
            (line,) = [l for l in sections[target] if l.startswith("    %s " % v.form())]
            assert ("(needed" in line) == (v.name in makevars.TARGETS[target].needs), line


def toy_parser():
    """A tool with an argument of every kind a parser may add."""
    from course import frontend
    p = frontend.Parser(prog="toy")
    p.add_argument("input", metavar="INPUT")
    p.add_argument("--add-file", metavar="FILE", action="append")
    p.add_argument("--sets", metavar="SET", nargs="+")
    p.add_argument("--tag", metavar="T", action="append")
    p.add_argument("--when", metavar="WHEN")
    p.add_argument("--quiet", action="store_true")
    return p


@pytest.mark.parametrize("given, want", [
    ({"INPUT": "-in put"}, {"input": "./-in put"}),
    ({"INPUT": "i", "ADD_FILE": "-a,b c"}, {"add_file": ["./-a", "b c"]}),
    ({"INPUT": "i", "SETS": "-s1,s 2"}, {"sets": ["./-s1", "s 2"]}),
    ({"INPUT": "i", "TAG": "-x,y"}, {"tag": ["-x", "y"]}),
    ({"INPUT": "i", "WHEN": "-1"}, {"when": "-1"}),
    ({"INPUT": "i", "QUIET": "1", "WHEN": ""}, {"quiet": True, "when": None}),
], ids=["positional", "repeated-path", "several-paths", "repeated", "dash-value", "flag"])
def test_any_kind_of_argument_is_a_variable(monkeypatch, given, want):
    """What a parser may add tomorrow, read back by that parser."""
    monkeypatch.setitem(makevars.TARGETS, "toy", makevars.Target("toy", needs=("INPUT",)))
    found = makevars.variables("toy", toy_parser())
    env = {"COURSE_GIVEN": " ".join(given), **{"COURSE_" + k: v for k, v in given.items()}}
    words = makevars.argv("toy", found, makevars.judged("toy", found, env))
    parsed = vars(toy_parser().parse_args(words))
    assert {k: parsed[k] for k in want} == want


def test_other_targets_pass_their_variables_on_as_before(make, tmp_path):
    """Only a course target's command line is held back from the
    environment of what it runs; `make test PYTEST_ADDOPTS=-x` still
    reaches pytest (here, a stand-in run as make test runs it); a course
    tool gets make's own variables, and none of the course's."""
    status, got, _, stderr = make("-o", "all", "test", "PYTEST_ADDOPTS=-x -q")
    assert status == 0, stderr
    assert got[:2] == ["-m", "pytest"]
    env = json.loads((tmp_path / "argv.json.env").read_text())
    assert env["PYTEST_ADDOPTS"] == "-x -q"
    status, got, _, stderr = make("handouts", "ROSTER=r", "KEY=k", "PYTEST_ADDOPTS=-x")
    assert status == 2 and "PYTEST_ADDOPTS=: not a variable" in stderr
    status, got, _, stderr = make("handouts", "ROSTER=r", "KEY=$(x)", "VERBOSE=1")
    assert status == 0, stderr
    env = json.loads((tmp_path / "argv.json.env").read_text())
    assert (env["VERBOSE"], "ROSTER" in env, "KEY" in env) == ("1", False, False)
    assert not [k for k in env if k.startswith("COURSE_")]
