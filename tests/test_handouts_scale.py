"""tools/handouts past a small class: learners built a batch at a time (a
batch of a few learners here, which a test may ask for), a signal between
two batches, the checks of a batch, and sets made apart joined by
--merge, or refused."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from course import courseset
from probe import LINUX, MESSAGE, REPORT, gdb, hidden
from support.sets import (KEY, OTHER_KEY, course_dir, handouts, in_process,
                          learner_remnants, spawn, survivors, tree)
from support.tools import pace

IDS = ["s%d" % i for i in range(7)]


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    """The seven learners made in one batch."""
    where = tmp_path_factory.mktemp("whole")
    roster, key = course_dir(where, IDS)
    proc = handouts(roster, "--key", key, "--out", where / "out")
    assert proc.returncode == 0, proc.stderr
    assert "batch" not in proc.stdout.splitlines()[1]
    return where / "out"


# --- many files in one gdb, each judged alone ---

@pytest.fixture(scope="module")
def crasher(tmp_path_factory):
    """A 32-bit program that dies of SIGSEGV, and a file that is none."""
    where = tmp_path_factory.mktemp("programs")
    (where / "crash.c").write_text("int main(void) { return *(volatile int *)0; }\n")
    subprocess.run(["gcc", "-m32", "-o", str(where / "crash"), str(where / "crash.c")],
                   check=True)
    (where / "none").write_bytes(b"not a program\n")
    return where / "crash", where / "none"


def test_one_gdb_judges_each_file_alone(crasher):
    """What one file's run leaves (a stop, its status) never reaches the
    next: a program that dies after one that exited has no exit status,
    and a file gdb cannot load fails alone."""
    crash, none = crasher
    outs = gdb.sessions([crash, LINUX, crash, none, LINUX], "finish()\n",
                        libraries=False)
    assert [type(o) for o in outs] == [RuntimeError, dict, RuntimeError,
                                       RuntimeError, dict]
    assert [o["exit"] for o in outs if isinstance(o, dict)] == [0, 0]
    assert outs[1]["stdout"] == REPORT["linux"] == outs[4]["stdout"]
    galaxies = hidden.linux_many([LINUX, none, LINUX])
    assert isinstance(galaxies[1], RuntimeError)
    assert galaxies[0] == galaxies[2] == hidden.linux(LINUX)
    assert hidden.problems(galaxies[0], MESSAGE) == []


# --- batches ---

def test_batches_build_the_same_set_in_bounded_pieces(tmp_path, monkeypatch, capsys,
                                                      whole):
    """Seven learners in batches of three: three builds of 3, 3 and 1
    learners, each in a tree configured for three, and the very bytes of
    the set made at once."""
    from course import builds
    seen = []
    build = builds.build

    def counted(tree, count, *rest):
        folders = (tree.path / "learners.txt").read_text().splitlines()
        seen.append((count, len(folders), len(list(tree.keys.iterdir()))))
        return build(tree, count, *rest)

    monkeypatch.setattr(builds, "build", counted)
    roster, key = course_dir(tmp_path, IDS)
    status, err = in_process(roster, "--key", key,
                             "--out", tmp_path / "out", "--batch", "3")
    assert status == 0, err
    assert seen == [(3, 3, 3), (3, 3, 3), (1, 3, 1)]
    assert tree(tmp_path / "out") == tree(whole)


def test_a_faulty_file_in_a_later_batch_fails_the_run(tmp_path, monkeypatch, capsys):
    """The fifth learner's table swapped behind the key's back: the second
    batch's checks name that learner, and that learner alone."""
    from course import message
    header, calls = message.header, []

    def faulty(table):
        calls.append(table)
        return header([table[1], table[0], *table[2:]] if len(calls) == 5 else table)

    monkeypatch.setattr(message, "header", faulty)
    roster, key = course_dir(tmp_path, IDS)
    status, err = in_process(roster, "--key", key,
                             "--out", tmp_path / "out", "--batch", "3")
    assert status == 1
    assert "the live checks disagree with the answer key" in err
    named = {line.split()[1].rstrip(":") for line in err.splitlines()
             if line.startswith("handouts:     ")}
    assert named == {IDS[4]}
    assert "%s: starchart: message is" % IDS[4] in err
    assert sorted(os.listdir(tmp_path)) == ["key", "roster.csv"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_between_two_batches_leaves_nothing(tmp_path, signum):
    roster, key = course_dir(tmp_path, IDS)
    (tmp_path / "tmp").mkdir()
    proc = spawn([roster, "--key", key, "--out", tmp_path / "out", "--batch", "3"],
                 pause="batch", env=dict(os.environ, TMPDIR=str(tmp_path / "tmp"),
                                         STARCHART_TEST_RUN=str(tmp_path)))
    began = time.monotonic()
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=30)
    assert time.monotonic() - began < 3 + 10 * pace()
    assert proc.returncode == 128 + signum, err
    assert err.splitlines() == ["handouts: interrupted by %s; nothing was written"
                                % signal.Signals(signum).name]
    assert survivors(tmp_path) == []
    assert sorted(os.listdir(tmp_path)) == ["key", "roster.csv", "tmp"]
    assert os.listdir(tmp_path / "tmp") == []
    assert learner_remnants() == []


# --- sets made apart, joined ---

@pytest.fixture(scope="module")
def parts(tmp_path_factory, whole):
    """The seven learners made as two parts, and a part made with another
    key; each in a folder of its own."""
    where = tmp_path_factory.mktemp("parts")
    made = {}
    for name, ids, key in (("first", IDS[:4], KEY), ("second", IDS[4:], KEY),
                           ("other-key", IDS[4:], OTHER_KEY)):
        (where / ("course-" + name)).mkdir()
        roster, key_path = course_dir(where / ("course-" + name), ids, key)
        proc = handouts(roster, "--key", key_path, "--out", where / name)
        assert proc.returncode == 0, proc.stderr
        made[name] = where / name
    return made


def merge(*args, cwd=None):
    return handouts("--merge", *args, timeout=30, cwd=cwd)


def test_parts_made_apart_join_into_the_set_made_whole(parts, whole, tmp_path):
    (tmp_path / "key").write_bytes(KEY)
    os.chmod(tmp_path / "key", 0o600)
    proc = merge(parts["first"], parts["second"], "--key", tmp_path / "key",
                 "--out", tmp_path / "merged")
    assert proc.returncode == 0, proc.stderr
    assert "7 learners in %s/, joined from 2 sets" % (tmp_path / "merged") in proc.stdout
    merged = tree(tmp_path / "merged")
    assert merged == tree(whole)
    manifest = courseset.manifest(tmp_path / "merged")
    assert manifest == {rel: hashlib.sha256(data).hexdigest()
                        for rel, data in merged.items() if rel != "MANIFEST"}
    assert (tmp_path / "merged/answers.csv").stat().st_mode & 0o777 == 0o600
    assert sorted(os.listdir(tmp_path)) == ["key", "merged"]


def retouched(part, where, change):
    """A copy of `part` with `change` made to it, its MANIFEST made anew:
    a set that is sound of its own."""
    copy = where / ("changed-" + part.name)
    shutil.copytree(part, copy)
    change(copy)
    courseset.write_manifest(copy)
    return copy


def other_toolchain(copy):
    path = copy / "BUILDINFO"
    path.write_text(path.read_text().replace("Package: ", "Package: other-", 1))


def other_column(copy):
    course = json.loads((copy / "course.json").read_text())
    course["id_column"] = "Email"
    (copy / "course.json").write_text(json.dumps(course))


def same_message(copy):
    """A learner of the second part given the message of one of the first:
    made whole, one of them would have drawn another."""
    from course import message
    rows = (copy / "answers.csv").read_text().splitlines()
    (mine,) = message.derive_all(KEY, ["s0"]).values()
    rows[1] = ",".join([rows[1].split(",")[0], mine[0], *rows[1].split(",")[2:]])
    (copy / "answers.csv").write_text("\n".join(rows) + "\n")


def changed_file(copy):
    (copy / "learners" / "s5" / "TASK.txt").write_text("changed")


@pytest.mark.parametrize("second, key, said", [
    ("other-key", KEY, "this key does not give the messages of"),
    ("second", OTHER_KEY, "this key does not give the messages of"),
    ("first", KEY, "learner s0 is in both"),
    (other_toolchain, KEY, "was built with another toolchain"),
    (other_column, KEY, "the ids would not match"),
    (same_message, KEY, "s0 and s4, made apart, have the same message; made whole, "
                        "s4 would have drawn another"),
    (changed_file, KEY, "were changed or removed since it was made"),
    ("missing", KEY, "not a folder of handouts"),
], ids=["part-of-another-key", "key-of-no-part", "learner-in-two-parts",
        "toolchain", "id-column", "same-message", "changed-file", "no-set"])
def test_merge_refuses_what_cannot_be_one_set(parts, tmp_path, second, key, said):
    (tmp_path / "key").write_bytes(key)
    os.chmod(tmp_path / "key", 0o600)
    if callable(second):
        if second is changed_file:
            copy = tmp_path / "changed-second"
            shutil.copytree(parts["second"], copy)
            second(copy)
            other = copy
        else:
            other = retouched(parts["second"], tmp_path, second)
    else:
        other = parts.get(second, tmp_path / second)
    before = sorted(os.listdir(tmp_path))
    proc = merge(parts["first"], other, "--key", tmp_path / "key",
                 "--out", tmp_path / "merged")
    assert proc.returncode == 2, proc.stdout
    assert said in proc.stderr and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert sorted(os.listdir(tmp_path)) == before


def test_merge_refuses_an_existing_folder(parts, tmp_path):
    (tmp_path / "key").write_bytes(KEY)
    os.chmod(tmp_path / "key", 0o600)
    (tmp_path / "merged").mkdir()
    proc = merge(parts["first"], parts["second"], "--key", tmp_path / "key",
                 "--out", tmp_path / "merged")
    assert proc.returncode == 2 and "exists" in proc.stderr
    assert os.listdir(tmp_path / "merged") == []
