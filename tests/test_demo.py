"""The example course (examples/, `make demo`): the demo run once for real
on the Canvas example, its grades as the course went, the gradebook it
writes back as Canvas's import takes it, the folders it will not use, and
docs/tutorial.md's commands the very ones it ran."""

import csv
import io
import os
import re
import shlex
import socket
import stat
import subprocess
import zipfile
from urllib.parse import urlsplit

import pytest

from probe import ROOT
from support.places import font_caches
from support.tools import load

DEMO = ROOT / "examples/demo.py"
EXPORT = ROOT / "examples/canvas/gradebook.csv"
FAR = "Pacific/Kiritimati"      # the machine's zone, UTC+14, beside the course's own
STEPS = ["folder", "key", "set", "server", "deadline"] + ["hand-in"] * 4 + [
    "download", "records", "stopped", "grades", "gradebook", "done"]
# Where each step says its results are, under the run's folder.
SHOWN = {"key": ["course.key"], "set": ["set/learners", "set/answers.csv"],
         "server": ["log/serve.log", "set/server/codes.csv"], "hand-in": ["fetched/ID.zip"],
         "download": ["downloaded"], "records": ["records.zip", "records"],
         "stopped": ["set/server"], "grades": ["grades.csv"],
         "gradebook": ["gradebook-import.csv"]}
pytestmark = pytest.mark.xdist_group("demo")


def demo(out):
    return subprocess.run(["/usr/bin/python3", str(DEMO), str(out)], capture_output=True,
                          text=True, timeout=120 * load(), stdin=subprocess.DEVNULL,
                          env=dict(os.environ, TZ=FAR))


@pytest.fixture(scope="module")
def ran(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo") / "course"
    done = demo(out)
    assert done.returncode == 0, done.stdout + done.stderr
    return out, done.stdout


def rows(path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        return list(csv.reader(f))


def by_id(path):
    with open(path, newline="") as f:
        return {r["id"]: (r["correct"], r["note"]) for r in csv.DictReader(f)}


def test_the_demo_says_each_step_and_where_its_result_is(ran):
    out, said = ran
    lines = said.splitlines()
    assert [l.split()[1] for l in lines] == STEPS
    assert lines[0].split(None, 2)[2].startswith("%s/:" % out), lines[0]   # a space in it too
    # Each step names where its result is, and it is there.
    for line in lines[1:]:
        for path in SHOWN.get(line.split()[1], []):
            path = path.replace("ID", line.split()[2])
            assert re.search(r"[ (]%s\b" % re.escape(path), line), (path, line)
            assert (out / path).exists(), path
    assert oct((out / "course.key").stat().st_mode & 0o777) == "0o600"
    assert all(p.stat().st_mode & 0o077 == 0 for p in out.rglob("*")
               if p.is_file() and "learners" not in p.parts)
    # The server it started was stopped: its port answers no more.
    port = urlsplit(re.search(r"serving at (\S+)", said).group(1)).port
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)


def test_the_grades_are_as_the_course_went(ran):
    out, said = ran
    want = {"cokafor": ("1", ""), "mlindqvist": ("0", ""),
            "rtanaka": ("0", "the message of cokafor"),
            "shaddad": ("", "late, not counted: 1 hand-in (one correct)")}
    assert by_id(out / "grades.csv") == want
    # The class page's grades.csv and tools/grade on the records agree,
    # the extension included; the hand-ins downloaded are the archive's.
    assert by_id(out / "downloaded/grades.csv") == want
    assert (out / "downloaded/hand-ins.csv").read_bytes() == \
        (out / "records/hand-ins.csv").read_bytes()
    assert "shaddad has a deadline of their own" in said
    assert "correct, marked late" in said


def test_the_gradebook_imports_as_canvas_takes_it(ran):
    out, _ = ran
    got, export = rows(out / "gradebook-import.csv"), rows(EXPORT)
    header = got[0]
    # Canvas's importer: "Student" first, "ID" second, the last of the
    # learners' columns "Section"; an assignment by "Title (id)"; the
    # points row kept; scores as numbers, blank for nothing counted.
    assert "Student" in header[0] and "ID" in header[1] and header[4] == "Section"
    column = header.index("Starchart (23107)")
    assert got[1][0].strip() == "Points Possible" and got[1][column] == "10.00"
    scores = {r[3]: r[column] for r in got[2:]}
    assert scores == {"": "", "cokafor": "10.00", "mlindqvist": "0.00",
                      "rtanaka": "0.00", "shaddad": ""}
    # Every other cell as the export had it, the line ends too.
    assert header == export[0] and len(got) == len(export)
    assert [r[:column] + r[column + 1:] for r in got] == \
        [r[:column] + r[column + 1:] for r in export]
    assert (out / "gradebook-import.csv").read_bytes().count(b"\r\n") == len(export)


@pytest.mark.parametrize("kind", ["folder", "file"])
def test_a_folder_already_there_is_refused_and_left_alone(tmp_path, kind):
    there = tmp_path / "there"
    if kind == "folder":
        there.mkdir()
        (there / "notes.txt").write_text("mine\n")
    else:
        there.write_text("mine\n")
    done = demo(there)
    assert (done.returncode, done.stdout) == (2, "")
    assert len(done.stderr.splitlines()) == 1 and "give a new folder" in done.stderr
    assert (there / "notes.txt" if kind == "folder" else there).read_text() == "mine\n"
    assert sorted(p.name for p in tmp_path.rglob("*")) == sorted(
        ["there"] + (["notes.txt"] if kind == "folder" else []))


def normal(command, folder):
    """A command as the tutorial writes it: the folder as ~/re101, any
    deadline as WHEN, without where its output goes."""
    words = shlex.split(command.replace(str(folder), "~/re101"))
    words = words[:words.index(">")] if ">" in words else words
    return [("WHEN" if words[i - 1] == "--deadline" else w) for i, w in enumerate(words)]


def test_the_tutorials_commands_are_those_the_demo_ran(ran):
    """docs/tutorial.md's commands of the tools, as written, are the demo's
    (a server's start may have the demo's port and workers after it)."""
    out, _ = ran
    text = (ROOT / "docs/tutorial.md").read_text()
    written = [normal(l.strip(), out) for l in re.findall(r"^    (?:\$ )?((?:tools/|python3 ).*)$",
                                                          text, re.M)]
    demo_ran = [normal(l, out) for l in (out / "commands.txt").read_text().splitlines()]
    assert written and [w for w in written if not any(
        d[:len(w)] == w and (len(d) == len(w) or w[0] == "tools/serve") for d in demo_ran)] == []
    assert [d for d in demo_ran if d not in written and d[0] != "tools/serve"] == []


def test_the_tutorials_files_are_those_the_demo_made(ran):
    """What docs/tutorial.md says the records hold, and grades.csv's
    columns, as the demo's run has them."""
    out, _ = ran
    text = (ROOT / "docs/tutorial.md").read_text()
    records = text.split("`~/re101/records/` holds")[1].split("Stop the server")[0]
    named = set(re.findall(r"`([\w.-]+\.(?:csv|json))`", records))
    assert named and named <= {p.name for p in (out / "records").iterdir()}
    header = re.search(r"`grades\.csv` is `([^`]+)`", text).group(1)
    assert header == (out / "grades.csv").read_text().splitlines()[0]


def readme_commands():
    """The commands of README's course, continuation lines joined."""
    part = (ROOT / "README.md").read_text().split("## A course, as it runs")[1].split("\n## ")[0]
    blocks = re.findall(r"(?:^    +\S.*\n)+", part, re.M)
    return [l.strip() for b in blocks for l in re.sub(r"\\\n\s*", "", b).splitlines()]


def test_the_readmes_course_runs_as_written(tmp_path):
    """Every command of README's course, in a home of its own, on the
    example's exports as ~/roster.csv and ~/export.csv: a server's start
    is stopped once it serves (on a free port rather than 8000, which
    anyone may hold); `make demo` is the demo above.  They run from a
    folder of their own, as from the clone, and leave nothing in it: the
    grades hold learners' answers, never a file in the clone."""
    home, here = tmp_path / "a home", tmp_path / "clone"   # a home whose path holds a space
    home.mkdir()
    here.mkdir()
    (home / "roster.csv").write_bytes((ROOT / "examples/canvas/roster.csv").read_bytes())
    (home / "export.csv").write_bytes(EXPORT.read_bytes())
    for export in home.iterdir():           # the platform's files, kept private too
        export.chmod(0o600)
    env = dict(os.environ, HOME=str(home), TZ=FAR)
    commands = readme_commands()
    assert commands[0] == "make demo" and len(commands) >= 8
    shell = "umask 022; "       # a new shell's; then what the course's own commands set
    for command in commands[1:]:
        if command.startswith("umask "):
            shell += command + "; "
            continue
        tools = "%s/tools/" % shlex.quote(str(ROOT))      # a clone's path may hold a space
        line = command.replace("tools/", tools, 1)
        if line.startswith(tools + "serve ~/re101") and "--" not in line:
            line += " --listen 127.0.0.1:0"
        if re.fullmatch(re.escape(tools) + r"serve ~/re101( --listen \S+)?", line):
            server = subprocess.Popen(["bash", "-c", shell + "exec " + line], cwd=here,
                                      env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            first = server.stdout.readline()
            server.terminate()
            assert first.startswith("serving "), (command, server.stderr.read())
            assert server.wait(timeout=20 * load()) == 0, command
            server.stdout.close()
            server.stderr.close()
            continue
        done = subprocess.run(["bash", "-c", shell + line], cwd=here, env=env, text=True,
                              capture_output=True, timeout=120 * load())
        assert done.returncode == 0, (command, done.stderr)
    assert by_id(home / "grades.csv").keys() == {"cokafor", "mlindqvist", "rtanaka",
                                                      "shaddad"}
    assert "Starchart (23107)" in rows(home / "import.csv")[0]
    with zipfile.ZipFile(home / "re101-records.zip") as z:
        assert "extensions.csv" in z.namelist()
    # The learners' answers and codes, in every file the course made, are
    # the instructor's alone, whatever umask the shell had before (the
    # proxy's socket is its group's by design); not fontconfig's caches,
    # which Wine's writes there under the live checks on a fresh machine.
    assert list(here.iterdir()) == []
    made = set(home.rglob("*")) - font_caches(home)
    assert [str(p) for p in made if p.lstat().st_mode & 0o077
            and not stat.S_ISSOCK(p.lstat().st_mode)] == []
