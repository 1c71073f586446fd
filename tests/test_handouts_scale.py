"""tools/handouts past a small class: learners built a batch at a time (a
batch of a few learners here, which a test may ask for), a signal between
two batches, the checks of a batch, and sets made apart joined by
--merge, or refused."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from course.sets import courseset
from probe import LINUX, MESSAGE, REPORT, gdb, hidden
from support.keys import KEY, OTHER_KEY, key_file
from support.sets import (course_dir, handouts, in_process, learner_remnants, once, spawn,
                          survivors, tree)
from support.tools import pace

IDS = ["s%d" % i for i in range(7)]
# The tests of one costly set run on one worker (--dist loadgroup), which
# makes it while the other workers go on with the rest: the set made whole
# on one, the parts on another, the UTF-16 roster's on a third.
WHOLE = pytest.mark.xdist_group("scale-whole")
PARTS = pytest.mark.xdist_group("scale-parts")
UTF16 = pytest.mark.xdist_group("scale-utf16")


@pytest.fixture(scope="session")
def whole(tmp_path_factory):
    """The seven learners made in one batch."""
    def make(where):
        roster, key = course_dir(where, IDS)
        proc = handouts(roster, "--key", key, "--out", where / "out")
        assert proc.returncode == 0, proc.stderr
        assert "batch" not in proc.stdout.splitlines()[1]
    return once(tmp_path_factory, "whole", make) / "out"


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

@WHOLE
def test_batches_build_the_same_set_in_bounded_pieces(tmp_path, monkeypatch, capsys,
                                                      whole):
    """Seven learners in batches of three: three builds of 3, 3 and 1
    learners, each in a tree that holds nothing of an earlier batch, and
    the very bytes of the set made at once."""
    from course.builds import builds
    seen = []
    build = builds.build

    def counted(tree, batch, *rest):
        seen.append((len(batch.tables), sorted(p.name for p in tree.keys.iterdir())))
        return build(tree, batch, *rest)

    monkeypatch.setattr(builds, "build", counted)
    roster, key = course_dir(tmp_path, IDS)
    status, err = in_process(roster, "--key", key,
                             "--out", tmp_path / "out", "--batch", "3")
    assert status == 0, err
    assert seen == [(3, ["proof"]), (3, ["proof"]), (1, ["proof"])]
    assert tree(tmp_path / "out") == tree(whole)
    # Not on a terminal, the counts are a line at each batch's end.
    lines = [l for l in in_process.out.splitlines() if "built " in l and " of " in l]
    assert "handouts: built 7 of 7, checked 7" in lines
    assert len(lines) >= 3


def test_progress_into_a_pipe_says_a_line_while_nothing_moves():
    """Into a pipe a line comes every ten seconds (here a tenth of one) even
    while nothing is counted, and at each batch's end; a terminal's counter
    is rewritten in place instead."""
    import io
    from course.builds.progress import Progress
    out = io.StringIO()
    progress = Progress(2000, "handouts", out, every=0.1)
    for _ in range(1000):
        progress.built.step()
    for _ in range(500):
        progress.checked.step()
    time.sleep(0.5)
    progress.batch()
    progress.end()
    lines = out.getvalue().splitlines()
    assert lines[-2:] == ["handouts: built 1000 of 2000, checked 500"] * 2
    assert 3 <= len(lines) <= 7
    assert all(re.fullmatch(r"handouts: built \d+ of 2000, checked \d+", l) for l in lines)
    time.sleep(0.3)
    assert out.getvalue().splitlines() == lines     # ended: nothing more


def test_a_faulty_file_in_a_later_batch_fails_the_run(tmp_path, monkeypatch, capsys):
    """The fifth learner's table swapped behind the key's back: the second
    batch's checks name that learner, and that learner alone."""
    from course.sets import message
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


# --- --add in proportion to what is added ---

def test_add_reads_nothing_of_the_kept_learners(tmp_path, monkeypatch, capsys):
    """--add of one learner: the kept learners' files are taken on what a
    stat shows against the set's seal, never read; a kept file changed
    since, its size and mtime put back, is read and refused."""
    from course.sets import courseset
    roster, key = course_dir(tmp_path, IDS[:3])
    out = tmp_path / "out"
    status, err = in_process(roster, "--key", key, "--out", out)
    assert status == 0, err
    read = []
    sha256 = courseset.sha256
    monkeypatch.setattr(courseset, "sha256", lambda path: read.append(str(path)) or sha256(path))
    roster.write_text("id\n" + "".join(i + "\n" for i in IDS[:4]))
    status, err = in_process(roster, "--key", key, "--out", out, "--add")
    assert status == 0, err
    kept = [p for p in read if any("/learners/%s" % i in p for i in IDS[:3])]
    assert kept == [] and any("/learners/s3" in p for p in read)

    task = out / "learners/s1/TASK.txt"
    st = task.stat()
    text = task.read_bytes()
    task.write_bytes(text.replace(b"s1", b"S1"))
    os.utime(task, ns=(st.st_atime_ns, st.st_mtime_ns))
    roster.write_text("id\n" + "".join(i + "\n" for i in IDS[:5]))
    status, err = in_process(roster, "--key", key, "--out", out, "--add")
    assert status == 2 and "changed or removed since it was made: learners/s1/TASK.txt" in err


# --- sets made apart, joined ---

PART_SETS = (("first", IDS[:4], KEY), ("second", IDS[4:], KEY), ("other-key", IDS[4:], OTHER_KEY))


@pytest.fixture(scope="session")
def parts(tmp_path_factory):
    """The seven learners made as two parts, and a part made with another
    key; each in a folder of its own."""
    def make(where):
        for name, ids, key in PART_SETS:
            (where / ("course-" + name)).mkdir()
            roster, key_path = course_dir(where / ("course-" + name), ids, key)
            proc = handouts(roster, "--key", key_path, "--out", where / name)
            assert proc.returncode == 0, proc.stderr
    where = once(tmp_path_factory, "parts", make)
    return {name: where / name for name, _, _ in PART_SETS}


def merge(*args, cwd=None):
    return handouts("--merge", *args, timeout=30, cwd=cwd)


@WHOLE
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
                        for rel, data in merged.items() if rel not in ("MANIFEST", ".lock")}
    assert (tmp_path / "merged/.seal").stat().st_mode & 0o777 == 0o600
    assert (tmp_path / "merged/answers.csv").stat().st_mode & 0o777 == 0o600
    assert sorted(os.listdir(tmp_path)) == ["key", "merged"]


def test_decoys_and_earlier_terms_survive_a_merge(parts, tmp_path):
    """A part's decoys and earlier terms (its server folder's) go into the
    joined set's server folder; no learner's file holds one."""
    from course.sets import traces
    first = tmp_path / "first"
    shutil.copytree(parts["first"], first)
    os.mkdir(first / "server", 0o700)
    rows = {traces.DECOYS: [{"message": "Decoy_of_the_forum_x", "note": "a forum",
                             "made": "2027-01-04T09:00:00+00:00"}],
            traces.EARLIER: [{"term": "spring", "id": "old1", "message": "Old_term_message_x"}]}
    headers = {traces.DECOYS: traces.DECOYS_HEADER, traces.EARLIER: traces.EARLIER_HEADER}
    for name, got in rows.items():
        traces._write(first, name, headers[name], got)
    key_file(tmp_path / "key")
    proc = merge(first, parts["second"], "--key", tmp_path / "key", "--out", tmp_path / "whole")
    assert proc.returncode == 0, proc.stderr
    assert traces.decoys(tmp_path / "whole") == {"Decoy_of_the_forum_x": "a forum"}
    assert traces.earlier(tmp_path / "whole") == {"Old_term_message_x": ("old1", "spring")}
    assert (tmp_path / "whole/server").stat().st_mode & 0o777 == 0o700
    assert (tmp_path / "whole/server/decoys.csv").stat().st_mode & 0o777 == 0o600
    assert not any(b"Decoy_of_the_forum_x" in p.read_bytes()
                   for p in (tmp_path / "whole/learners").rglob("*") if p.is_file())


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
    from course.sets import message
    rows = (copy / "answers.csv").read_text().splitlines()
    (mine,) = message.derive_all(KEY, ["s0"]).values()
    rows[1] = ",".join([rows[1].split(",")[0], mine[0], *rows[1].split(",")[2:]])
    (copy / "answers.csv").write_text("\n".join(rows) + "\n")


def s4_given(copy, program):
    """s4's programs replaced by program(name), the answer key's checksums
    made to match."""
    import csv
    rows = list(csv.DictReader(open(copy / "answers.csv", newline="")))
    for name, column in (("starchart", "sha256_linux"), ("starchart.exe", "sha256_windows")):
        data = program(name)
        (copy / "learners/s4" / name).write_bytes(data)
        rows[0][column] = hashlib.sha256(data).hexdigest()
    with open(copy / "answers.csv", "w", newline="") as f:
        w = csv.DictWriter(f, rows[0].keys())
        w.writeheader()
        w.writerows(rows)


def anothers_programs(copy):
    """s4 given s5's programs."""
    s4_given(copy, lambda name: (copy / "learners/s5" / name).read_bytes())


def changed_code(copy):
    """A byte of s4's code changed, far from its table."""
    def changed(name):
        data = bytearray((copy / "learners/s4" / name).read_bytes())
        data[0x1000] ^= 0xff
        return bytes(data)
    s4_given(copy, changed)


def exe_in_zip(copy):
    import zipfile
    with zipfile.ZipFile(copy / "learners/s4.zip", "a") as z:
        z.writestr("s4/setup.exe", b"MZ" + b"\0" * 100)


def file_in_folder(copy):
    (copy / "learners/s4/README.exe").write_bytes(b"MZ")


def changed_file(copy):
    (copy / "learners" / "s5" / "TASK.txt").write_text("changed")


@PARTS
@pytest.mark.parametrize("second, key, said", [
    ("other-key", KEY, "this key does not give the messages of"),
    ("second", OTHER_KEY, "this key does not give the messages of"),
    ("first", KEY, "learner s0 is in both"),
    (other_toolchain, KEY, "was built with another toolchain"),
    (other_column, KEY, "the ids would not match"),
    (same_message, KEY, "s0 and s4, made apart, have the same message; made whole, "
                        "s4 would have drawn another"),
    (changed_file, KEY, "were changed or removed since it was made"),
    (anothers_programs, KEY, "learner s4: starchart does not hold the learner's message"),
    (changed_code, KEY, "learner s4: starchart is not the program of the set's build"),
    (exe_in_zip, KEY, "learner s4: learners/s4.zip does not hold exactly the learner's "
                      "folder"),
    (file_in_folder, KEY, "learner s4: holds learners/s4/README.exe; a learner's folder "
                          "holds starchart, starchart.exe, SHA256SUMS, TASK.txt, BUILDINFO "
                          "alone"),
    ("missing", KEY, "not a folder of handouts"),
], ids=["part-of-another-key", "key-of-no-part", "learner-in-two-parts",
        "toolchain", "id-column", "same-message", "changed-file", "anothers-programs",
        "changed-code", "exe-in-zip", "file-in-folder", "no-set"])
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


# Ids in a UTF-16 download, out of order, with case twins and an email over
# 64 bytes: each of their folder names depends on the others of the roster.
PART_IDS = ["zed", "JSmith@x", "b" * 60 + "@example.org", "jsmith@x", "amy", "Kim|2", "lou"]


@pytest.fixture(scope="session")
def utf16_course(tmp_path_factory):
    def make(where):
        (where / "roster.txt").write_bytes(
            ("Name\tUsername\r\n" + "".join("N %d\t%s\r\n" % (n, i)
                                             for n, i in enumerate(PART_IDS))).encode("utf-16"))
        (where / "key").write_bytes(KEY)
        os.chmod(where / "key", 0o600)
        proc = handouts(where / "roster.txt", "--id-column", "Username", "--key",
                        where / "key", "--out", where / "whole")
        assert proc.returncode == 0, proc.stderr
    return once(tmp_path_factory, "utf16", make)


@UTF16
def test_parts_of_any_roster_join_into_the_set_made_whole(utf16_course, tmp_path):
    """--part K/N of a UTF-16 roster, three parts made apart, joined by
    --merge: byte for byte the set made whole, though the twins fall into
    different parts (their names come from the whole roster)."""
    where = utf16_course
    made = []
    for k in (1, 2, 3):
        proc = handouts(where / "roster.txt", "--id-column", "Username", "--key",
                        where / "key", "--out", tmp_path / ("part-%d" % k),
                        "--part", "%d/3" % k)
        assert proc.returncode == 0, proc.stderr
        made.append(tmp_path / ("part-%d" % k))
    sizes = [len((p / "answers.csv").read_text().splitlines()) - 1 for p in made]
    assert sizes == [2, 2, 3]
    proc = merge(*made, "--key", where / "key", "--out", tmp_path / "merged")
    assert proc.returncode == 0, proc.stderr
    assert tree(tmp_path / "merged") == tree(where / "whole")
    # Each part knows its number: joined in its order, whatever the order given.
    proc = merge(made[2], made[0], made[1], "--key", where / "key", "--out",
                 tmp_path / "shuffled")
    assert proc.returncode == 0, proc.stderr
    assert tree(tmp_path / "shuffled") == tree(where / "whole")
    for given, said in (([made[0], made[2]], "part 2/3 of 3 is not given"),
                        ([made[0], made[1], made[1], made[2]], "part 2/3 is given twice")):
        proc = merge(*given, "--key", where / "key", "--out", tmp_path / "refused")
        assert proc.returncode == 2 and said in proc.stderr, proc.stderr
        assert len(proc.stderr.splitlines()) == 1 and not (tmp_path / "refused").exists()


@UTF16
@pytest.mark.parametrize("part, said", [
    ("0/3", "is not K/N"), ("4/3", "is not K/N"), ("1/x", "is not K/N"),
    ("\u00b9/3", "'\u00b9/3' is not K/N"), ("1/\u0663", "is not K/N"),  # ASCII digits only
    ("1/8", "part 1/8 of"),
])
def test_a_part_that_cannot_be_is_refused(utf16_course, tmp_path, part, said):
    where = utf16_course
    proc = handouts(where / "roster.txt", "--id-column", "Username", "--key",
                    where / "key", "--out", tmp_path / "part", "--part", part, timeout=30)
    assert proc.returncode == 2 and said in proc.stderr, proc.stderr
    assert not (tmp_path / "part").exists()


# Parts that would smuggle a file from outside into the set, or change its
# mode: each made from a copy of a sound part; `outside` is a file of the
# instructor's, 0600, and /etc.
def folder_linked_out(copy, outside):
    shutil.copytree(copy / "learners/s5", outside.parent / "s5")
    shutil.rmtree(copy / "learners/s5")
    (copy / "learners/s5").symlink_to(outside.parent / "s5")


def zip_linked_out(copy, outside):
    outside.write_bytes((copy / "learners/s5.zip").read_bytes())
    (copy / "learners/s5.zip").unlink()
    (copy / "learners/s5.zip").symlink_to(outside)


def folder_linked_to_etc(copy, outside):
    shutil.rmtree(copy / "learners/s5")
    (copy / "learners/s5").symlink_to("/etc")


def fifo_inside(copy, outside):
    os.mkfifo(copy / "learners/s5/notes")


def named(folder):
    def change(copy, outside):
        rows = (copy / "learners.csv").read_text().replace("s5,s5,", "s5,%s," % folder)
        (copy / "learners.csv").write_text(rows)
        courseset.write_manifest(copy)
    return change


@PARTS
@pytest.mark.parametrize("change, said", [
    (folder_linked_out, "not the set's own: learners/s5;"),
    (zip_linked_out, "not the set's own: learners/s5.zip;"),
    (folder_linked_to_etc, "not the set's own: learners/s5;"),
    (fifo_inside, "not the set's own: learners/s5/notes;"),
    (named("../x"), "'../x' is not the folder name of learner 's5'"),
    (named("/etc"), "'/etc' is not the folder name of learner 's5'"),
], ids=["folder-link", "zip-link", "etc-link", "fifo", "dot-dot", "etc-name"])
def test_merge_refuses_a_part_that_holds_a_link(parts, tmp_path, change, said):
    """Refused in one line, with nothing outside the parts touched: no mode
    changed, nothing linked into a set."""
    (tmp_path / "key").write_bytes(KEY)
    os.chmod(tmp_path / "key", 0o600)
    copy = tmp_path / "changed-second"
    shutil.copytree(parts["second"], copy)
    outside = tmp_path / "outside" / "private.bin"
    outside.parent.mkdir()
    outside.write_bytes(b"mine alone\n")
    os.chmod(outside, 0o600)
    change(copy, outside)
    modes = {p: p.lstat().st_mode for p in outside.parent.rglob("*")}
    proc = merge(parts["first"], copy, "--key", tmp_path / "key", "--out", tmp_path / "merged")
    assert proc.returncode == 2, proc.stdout
    assert said in proc.stderr and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert not (tmp_path / "merged").exists()
    assert {p: p.lstat().st_mode for p in outside.parent.rglob("*")} == modes
    assert all(p.lstat().st_nlink == 1 for p in outside.parent.rglob("*") if p.is_file())


@PARTS
def test_merge_refuses_an_existing_folder(parts, tmp_path):
    (tmp_path / "key").write_bytes(KEY)
    os.chmod(tmp_path / "key", 0o600)
    (tmp_path / "merged").mkdir()
    proc = merge(parts["first"], parts["second"], "--key", tmp_path / "key",
                 "--out", tmp_path / "merged")
    assert proc.returncode == 2 and "exists" in proc.stderr
    assert os.listdir(tmp_path / "merged") == []
