"""Where one run meets the next and a tool meets the world: what a set
keeps on record across runs, the documented bound on a field, tools/verify
writing into a pipe already closed, and parts that cannot join because
they were made with another course record."""

import os

import openpyxl
import pytest

from support.tools import run_tool, tool_process
from support.sets import copy_set, once, read_csv

FIELD = 10000           # characters in one field, as the README documents it


def make(where, course_key, ids, *options):
    """A set of `ids` made by tools/handouts in where/out."""
    where.mkdir(parents=True, exist_ok=True)
    (where / "roster.csv").write_text("id\n" + "".join(i + "\n" for i in ids))
    run_tool("handouts", where / "roster.csv", "--key", course_key, "--out", where / "out",
             *options)
    return where / "out"


def made(tmp_path_factory, where, course_key, ids):
    """A copy in where/out of the set of `ids`, made once, and its roster."""
    out = once(tmp_path_factory, "edges-" + "-".join(ids),
               lambda top: make(top, course_key, ids)) / "out"
    (where / "roster.csv").write_text("id\n" + "".join(i + "\n" for i in ids))
    return copy_set(out, where / "out")


# --- what a set keeps across runs ---

def test_every_removed_or_reissued_learner_stays_on_record(tmp_path_factory, tmp_path, course_key,
                                                          wine_session):
    """Each run keeps the rows earlier runs put in removed.csv, so that a
    copy of any message ever handed out still traces to its learner."""
    out = made(tmp_path_factory, tmp_path, course_key, ["a1", "b2", "c3", "d4"])
    first = {r["id"]: r for r in read_csv(out / "answers.csv")}
    run_tool("handouts", "--remove", "a1", "--out", out)
    run_tool("handouts", "--remove", "b2", "--out", out)
    run_tool("handouts", "--reissue", "c3", "--key", course_key, "--out", out)
    assert read_csv(out / "removed.csv") == [first["a1"], first["b2"], first["c3"]]
    assert [r["id"] for r in read_csv(out / "answers.csv")] == ["c3", "d4"]


def test_force_keeps_every_answer_key_and_who_was_taken_out(tmp_path_factory, tmp_path, course_key,
                                                            wine_session):
    """--force replaces the set, not its record: each answer key it
    replaces stays numbered beside the new, removed.csv stays whole, and
    the grader still knows whose message a removed learner's is."""
    out = made(tmp_path_factory, tmp_path, course_key, ["a1", "b2"])
    first = {r["id"]: r for r in read_csv(out / "answers.csv")}
    run_tool("handouts", "--remove", "a1", "--out", out)
    keys = [(out / "answers.csv").read_bytes()]
    for ids in ("id\nb2\nc3\n", "id\nc3\n"):
        (tmp_path / "roster.csv").write_text(ids)
        run_tool("handouts", tmp_path / "roster.csv", "--key", course_key, "--out", out, "--force")
        keys.append((out / "answers.csv").read_bytes())
    assert [(out / ("answers.%d.csv" % n)).read_bytes() for n in (1, 2)] == keys[:2]
    assert read_csv(out / "removed.csv") == [first["a1"]]
    (tmp_path / "in.csv").write_text("id,answer\nc3,%s\n" % first["a1"]["message"])
    graded = run_tool("grade", out, tmp_path / "in.csv")
    assert "a1" in graded.stdout


def test_a_reissue_survives_every_later_run(tmp_path_factory, tmp_path, course_key,
                                           wine_session):
    """After --reissue c3, no later run gives c3 the message it took back:
    --force with the same key keeps c3's new message, with another key
    gives c3 neither, --add keeps it; removed.csv keeps every row of every
    run, and the taken-back message still traces to c3."""
    from support.keys import OTHER_KEY
    out = made(tmp_path_factory, tmp_path, course_key, ["a1", "b2", "c3"])
    leaked = {r["id"]: r for r in read_csv(out / "answers.csv")}["c3"]
    run_tool("handouts", "--reissue", "c3", "--key", course_key, "--out", out)
    given = {r["id"]: r["message"] for r in read_csv(out / "answers.csv")}["c3"]
    other = tmp_path / "other.key"
    other.write_bytes(OTHER_KEY)
    other.chmod(0o600)
    record = read_csv(out / "removed.csv")
    assert record == [leaked]
    roster = tmp_path / "roster.csv"
    for key, options, kept in ((course_key, ["--force"], True),
                               (course_key, ["--force"], True),
                               (other, ["--force"], False),
                               (course_key, ["--force"], True)):
        run_tool("handouts", roster, "--key", key, "--out", out, *options)
        now = {r["id"]: r["message"] for r in read_csv(out / "answers.csv")}
        assert now["c3"] != leaked["message"]
        assert (now["c3"] == given) == kept, (key, now["c3"], given)
        rows = read_csv(out / "removed.csv")
        assert rows[:len(record)] == record and leaked in rows
        record = rows
    roster.write_text("id\na1\nb2\nc3\nd4\n")
    run_tool("handouts", roster, "--key", course_key, "--out", out, "--add")
    assert {r["id"]: r["message"] for r in read_csv(out / "answers.csv")}["c3"] == given
    assert read_csv(out / "removed.csv") == record
    (tmp_path / "in.csv").write_text("id,answer\na1,%s\n" % leaked["message"])
    assert "c3" in run_tool("grade", out, tmp_path / "in.csv").stdout


# --- the longest field, at the documented bound and past it ---

def roster_csv(path, name):
    path.write_text("id,name\na1,%s\nb2,Bo\n" % name, encoding="utf-8")


def roster_xlsx(path, name):
    book = openpyxl.Workbook()
    book.active.append(["id", "name"])
    book.active.append(["a1", name])
    book.active.append(["b2", "Bo"])
    book.save(path)


def handins_csv(path, answer):
    path.write_text("id,answer\na1,%s\n" % answer, encoding="utf-8")


@pytest.mark.parametrize("write, name", [(roster_csv, "r.csv"), (roster_xlsx, "r.xlsx"),
                                         (handins_csv, "in.csv")],
                         ids=["roster-csv", "roster-workbook", "hand-ins"])
@pytest.mark.parametrize("size", [FIELD, FIELD + 1])
def test_a_field_of_the_documented_length_is_read_and_one_more_refused(
        tmp_path, course_key, write, name, size):
    write(tmp_path / name, "x" * size)
    if write is handins_csv:
        (tmp_path / "set").mkdir()
        (tmp_path / "set/answers.csv").write_text(
            "id,message,sha256_linux,sha256_windows\na1,Aliens_roam_among_us,00,11\n")
        os.chmod(tmp_path / "set/answers.csv", 0o600)
        ran = run_tool("grade", tmp_path / "set/answers.csv", tmp_path / name,
                       status=None)
    else:
        ran = run_tool("handouts", tmp_path / name, "--key", course_key, "--out", tmp_path / "out",
                       "--check", status=None)
    if size == FIELD:
        assert ran.returncode == 0, ran.stderr
    else:
        assert ran.returncode == 2
        assert "a field over %d characters" % FIELD in ran.stderr
        assert len(ran.stderr.splitlines()) == 1, ran.stderr


# --- a part of a course, for verify and --merge ---

RECORD = ["--course", "RE 101", "--deadline", "2027-03-01T23:59", "--timezone",
          "Europe/Paris", "--hand-in", "On the course page."]


@pytest.fixture(scope="session")
def first_part(tmp_path_factory, course_key, wine_session):
    return once(tmp_path_factory, "first-part",
                lambda where: make(where, course_key, ["s0", "s1"], *RECORD)) / "out"


# --- verify into a pipe whose reader is gone ---

@pytest.mark.parametrize("what", ["set", "learner"])
def test_verify_into_a_closed_pipe_fails_in_one_line(first_part, what):
    """As `tools/verify DIR | head -c1` once head is gone: a verdict that
    cannot be written is a failure, said once, never a traceback."""
    folder = first_part if what == "set" else first_part / "learners/s0"
    assert "toolchain: the same as here" in tool_process("verify", folder).stdout
    read, write = os.pipe()
    os.close(read)
    try:
        ran = tool_process("verify", folder, stdout=write, status=None)
    finally:
        os.close(write)
    assert (ran.returncode, ran.stderr) == (1, "verify: cannot write the output: Broken pipe\n")


# --- parts of a course made with another course record ---

def changed(option, value):
    record = list(RECORD)
    record[record.index(option) + 1] = value
    return record


@pytest.mark.parametrize("record", [
    changed("--course", "RE 102"),
    changed("--deadline", "2027-03-02T23:59"),
    changed("--timezone", "Europe/Lisbon"),
    [o for o in RECORD if o not in ("--hand-in", "On the course page.")],
], ids=["course", "deadline", "zone", "no-hand-in"])
def test_merge_refuses_a_part_made_with_another_course_record(first_part, tmp_path, course_key,
                                                              record):
    second = make(tmp_path / "second", course_key, ["s2"], *record)
    ran = run_tool("handouts", "--merge", first_part, second, "--key", course_key,
                   "--out", tmp_path / "merged", status=None)
    assert ran.returncode == 2, ran.stdout
    assert "another course.json" in ran.stderr and len(ran.stderr.splitlines()) == 1
    assert not (tmp_path / "merged").exists()
