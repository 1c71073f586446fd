"""A course's handouts: tools/handouts as an instructor runs it, its set
taken apart with the probes, its refusals, and tools/reveal on a learner."""

import csv
import os
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import pytest

from course import message
from probe import ROOT, REPORT, hidden

HANDOUTS = ROOT / "tools/handouts"
KEY = bytes(range(32))
OTHER_KEY = bytes(range(100, 132))
# As a course platform exports it: a byte order mark, CRLF, quoted fields
# with commas, quotes and a line break, columns of no interest.
ROSTER = ('\ufeffName,ID,Email\r\n'
          '"Ada, L.",a001,ada@example.org\r\n'
          '"Bob ""B"" B",b002,bob@example.org\r\n'
          '"Cy\r\nD.", c003 ,cy@example.org\r\n'
          '\r\n'
          'Dé Ünal,d-004_星,de@example.org\r\n')
IDS = ["a001", "b002", "c003", "d-004_星"]


def handouts(*args, env=None):
    return subprocess.run([sys.executable, str(HANDOUTS), *map(str, args)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=env, timeout=900)


def answers(out):
    with open(out / "answers.csv", newline="") as f:
        return list(csv.DictReader(f))


def make_set(where, key=KEY, roster=ROSTER):
    where.mkdir(parents=True)
    (where / "roster.csv").write_bytes(roster.encode())
    (where / "key").write_bytes(key)
    proc = handouts(where / "roster.csv", "--key", where / "key",
                    "--out", where / "out")
    assert proc.returncode == 0, proc.stderr
    return where / "out"


def tree(out):
    """Every file of a set: relative path -> bytes."""
    return {str(p.relative_to(out)): p.read_bytes()
            for p in sorted(out.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def course(tmp_path_factory):
    return make_set(tmp_path_factory.mktemp("course") / "run")


def test_answer_key_names_every_learner_once(course):
    rows = answers(course)
    assert [r["id"] for r in rows] == IDS
    assert len({r["message"] for r in rows}) == len(IDS)
    assert (course / "answers.csv").stat().st_mode & 0o777 == 0o600
    assert sorted(os.listdir(course)) == sorted(
        ["answers.csv"] + IDS + [i + ".zip" for i in IDS])


def test_live_messages_are_the_answer_key(course, wine_session):
    """Every learner's Linux file under gdb, one learner's Windows file
    under winedbg."""
    for row in answers(course):
        galaxy = hidden.linux(course / row["id"] / "starchart")
        assert hidden.problems(galaxy, row["message"]) == [], row["id"]
        assert galaxy["report"] == REPORT["linux"]
    if wine_session:
        pytest.skip("Wine cannot start (see test_wine_starts)")
    row = answers(course)[-1]
    galaxy = hidden.windows(course / row["id"] / "starchart.exe")
    assert hidden.problems(galaxy, row["message"]) == []


def test_folders_zips_and_checksums_agree(course):
    for row in answers(course):
        folder = course / row["id"]
        assert sorted(os.listdir(folder)) == ["SHA256SUMS", "TASK.txt",
                                              "starchart", "starchart.exe"]
        subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"],
                       cwd=folder, check=True)
        sums = (folder / "SHA256SUMS").read_text().split()
        assert sums == [row["sha256_linux"], "starchart",
                        row["sha256_windows"], "starchart.exe"]
        task = (folder / "TASK.txt").read_text()
        assert row["id"] in task and row["sha256_windows"] in task
        assert "apt-get install libc6:i386" in task
        with zipfile.ZipFile(course / (row["id"] + ".zip")) as z:
            assert z.testzip() is None
            for info in z.infolist():
                name = info.filename.split("/", 1)
                assert name[0] == row["id"]
                assert z.read(info) == (folder / name[1]).read_bytes()
                assert info.date_time == (1980, 1, 1, 0, 0, 0)
            modes = {i.filename.split("/")[1]: i.external_attr >> 16 & 0o777
                     for i in z.infolist()}
            assert modes["starchart"] == modes["starchart.exe"] == 0o755


def test_no_learner_file_holds_the_key_or_a_message(course):
    messages = [r["message"].encode() for r in answers(course)]
    files = {k: v for k, v in tree(course).items() if k != "answers.csv"}
    for row in answers(course):
        with zipfile.ZipFile(course / (row["id"] + ".zip")) as z:
            files.update({"zip:" + i: z.read(i) for i in z.namelist()})
    for name, data in files.items():
        for secret in [KEY, KEY.hex().encode(), *messages]:
            assert secret not in data, name


def test_same_key_and_roster_give_the_same_bytes(course, tmp_path):
    again = make_set(tmp_path / "again")
    assert tree(again) == tree(course)


def test_another_key_gives_other_messages(course, tmp_path):
    other = make_set(tmp_path / "other", key=OTHER_KEY)
    mine = {r["id"]: r for r in answers(course)}
    for row in answers(other):
        assert row["message"] != mine[row["id"]]["message"]
        assert row["sha256_linux"] != mine[row["id"]]["sha256_linux"]


def test_reveal_agrees_with_a_learners_folder(course):
    row = answers(course)[0]
    proc = subprocess.run([sys.executable, str(ROOT / "tools/reveal"),
                           str(course / row["id"])], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("message    " + row["message"]) == 2
    assert "answer key: %s\n" % row["message"] in proc.stdout


def test_reveal_fails_on_a_pair_the_key_does_not_match(course, tmp_path):
    """A learner's files filed under another learner's id."""
    rows = answers(course)
    (tmp_path / "set").mkdir()
    (tmp_path / "set/answers.csv").write_bytes((course / "answers.csv").read_bytes())
    shutil.copytree(course / rows[1]["id"], tmp_path / "set" / rows[0]["id"])
    proc = subprocess.run([sys.executable, str(ROOT / "tools/reveal"),
                           str(tmp_path / "set" / rows[0]["id"])],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=300)
    assert proc.returncode == 1
    assert "not the file of the answer key" in proc.stderr


# --- the messages themselves, a few hundred learners at once ---

def test_messages_have_the_form_and_are_distinct():
    ids = ["learner-%03d" % i for i in range(400)]
    derived = message.derive_all(KEY, ids)
    first, rest = message.load_words()
    texts = [m for m, _ in derived.values()]
    assert len(set(texts)) == len(ids)
    places = {}
    for text, table in derived.values():
        assert len(text) == 20 and text.count("_") == 3
        words = text.split("_")
        assert words[0] in first and all(w in rest for w in words[1:])
        assert message.spell(table) == text
        for c, t in zip(text, table):
            if t is not None:
                places.setdefault(c, set()).add(t)
    # A letter found in several places is copied from several of them.
    assert places["a"] == set(message.PLACES["a"])
    assert len(places["n"]) > 1
    # The roster's order does not matter.
    assert message.derive_all(KEY, ids[::-1]) == derived


def test_messages_stay_distinct_when_words_are_few():
    """About 50 messages for 30 learners: draws collide, and draw again."""
    few = message.Words(["An", "As"], ["doors", "bread", "bagel", "adorn"])
    derived = message.derive_all(KEY, [str(i) for i in range(30)], few)
    texts = {m for m, _ in derived.values()}
    assert len(texts) == 30
    assert all(m[:3] in ("An_", "As_") for m in texts)


def test_word_list_is_spelt_from_the_names():
    first, rest = message.load_words()
    assert len(first) > 100 and len(rest) > 300
    for w in first + rest:
        assert all(c in message.PLACES for c in w), w
        assert w[1:].islower()


# --- what is refused, and leaves nothing behind ---

def roster_of(*ids):
    return "id\n" + "".join(i + "\n" for i in ids)


@pytest.mark.parametrize("roster, said", [
    (roster_of("a1", "b2", "a1"), "line 4: id 'a1' is on line 2 already"),
    (roster_of("ok", "x/y"), "line 3: id 'x/y' holds a path separator"),
    (roster_of("x\\y"), "line 2: id 'x\\\\y' holds a path separator"),
    (roster_of(".."), "line 2: id '..' is .."),
    (roster_of("."), "line 2: id '.' is ."),
    (roster_of(".hidden"), "line 2: id '.hidden' starts with a dot"),
    ('id,name\n"a\x01b",x\n', "line 2: id 'a\\x01b' holds a control character"),
    ("id,name\n,nobody\n", "line 2: id '' is empty"),
    (roster_of("x" * 65), "is over 64 bytes"),
    (roster_of("星" * 22), "is over 64 bytes"),
    (roster_of("bob", "bob.zip"), "id 'bob.zip' clashes with id 'bob'"),
    (roster_of("answers.csv"), "clashes with the answer key"),
    ("name,email\nada,ada@example.org\n", "line 1: the header has no `id` column"),
    ("id,ID\n1,2\n", "line 1: the header has more than one `id` column"),
    ("id\n", "no learners"),
    (b"id\nok\n\xff\xfe\n", "line 3: not UTF-8"),
    ('id\n"unclosed\n', "unexpected end of data"),
], ids=["duplicate", "slash", "backslash", "dotdot", "dot", "leading-dot",
        "control", "empty", "long", "long-utf8", "zip-clash", "answers-clash",
        "no-id-column", "two-id-columns", "no-learners", "not-utf8", "bad-quote"])
def test_refused_rosters(tmp_path, roster, said):
    (tmp_path / "roster.csv").write_bytes(
        roster if isinstance(roster, bytes) else roster.encode())
    (tmp_path / "key").write_bytes(KEY)
    proc = handouts(tmp_path / "roster.csv", "--key", tmp_path / "key",
                    "--out", tmp_path / "out")
    assert proc.returncode == 2
    assert said in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["key", "roster.csv"]


def key_of(size):
    def setup(tmp_path):
        (tmp_path / "key").write_bytes(bytes(size))
    return setup


def existing(tmp_path, holds=("answers.csv",)):
    (tmp_path / "key").write_bytes(KEY)
    (tmp_path / "out").mkdir()
    for name in holds:
        (tmp_path / "out" / name).write_text("mine\n")


@pytest.mark.parametrize("setup, extra, said", [
    (lambda tmp: None, (), "no key file"),
    (key_of(31), (), "is not a course key"),
    (key_of(1000), (), "is not a course key"),
    (existing, (), "exists; --force replaces it"),
    (lambda tmp: existing(tmp, ("thesis.tex",)), ("--force",),
     "is not a set of handouts"),
], ids=["missing-key", "short-key", "long-key", "existing-set",
        "force-on-another-folder"])
def test_refused_keys_and_folders(tmp_path, setup, extra, said):
    (tmp_path / "roster.csv").write_text(roster_of("a1"))
    setup(tmp_path)
    before = tree(tmp_path)
    proc = handouts(tmp_path / "roster.csv", "--key", tmp_path / "key",
                    "--out", tmp_path / "out", *extra)
    assert proc.returncode == 2
    assert said in proc.stderr
    assert tree(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["roster.csv"] + [p for p in ("key", "out") if (tmp_path / p).exists()])


def test_new_key_is_private_and_never_overwritten(tmp_path):
    key = tmp_path / "course.key"
    proc = handouts("--new-key", key)
    assert proc.returncode == 0
    data = key.read_bytes()
    assert len(data) == 32 and key.stat().st_mode & 0o777 == 0o600
    assert data.hex() not in proc.stdout + proc.stderr
    proc = handouts("--new-key", key)
    assert proc.returncode == 2 and "exists" in proc.stderr
    assert key.read_bytes() == data
    assert handouts("--new-key", tmp_path / "other.key").returncode == 0
    assert (tmp_path / "other.key").read_bytes() != data


def test_force_replaces_a_set(tmp_path):
    out = make_set(tmp_path / "first", roster=roster_of("a1", "b2"))
    (tmp_path / "first/roster.csv").write_text(roster_of("c3"))
    proc = handouts(tmp_path / "first/roster.csv", "--key",
                    tmp_path / "first/key", "--out", out, "--force")
    assert proc.returncode == 0, proc.stderr
    assert sorted(os.listdir(out)) == ["answers.csv", "c3", "c3.zip"]
    assert sorted(os.listdir(tmp_path / "first")) == ["key", "out", "roster.csv"]


def test_interrupted_run_leaves_nothing(tmp_path):
    (tmp_path / "roster.csv").write_text(roster_of(*("l%d" % i for i in range(60))))
    (tmp_path / "key").write_bytes(KEY)
    proc = subprocess.Popen([sys.executable, str(HANDOUTS), str(tmp_path / "roster.csv"),
                             "--key", str(tmp_path / "key"), "--out",
                             str(tmp_path / "out")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    for line in proc.stdout:
        if "building" in line:
            break
    time.sleep(0.2)             # in the midst of the build
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode != 0
    assert "nothing was written" in err
    assert sorted(os.listdir(tmp_path)) == ["key", "roster.csv"]
    work = ROOT / "build/handouts"
    assert not (work / "keys").exists()
    assert not list(work.glob("*/CMakeFiles/learner-*.dir"))


def test_a_pair_that_disagrees_with_the_key_fails_the_run(tmp_path, monkeypatch):
    """Two characters of every learner's table swapped behind the answer
    key's back: the live checks refuse the set."""
    from course import handouts as tool
    header = message.header

    def swapped(table):
        return header([table[1], table[0], *table[2:]])

    monkeypatch.setattr(message, "header", swapped)
    (tmp_path / "roster.csv").write_text(roster_of("a1", "b2"))
    (tmp_path / "key").write_bytes(KEY)
    with pytest.raises(tool.Failed, match="disagree with the answer key") as e:
        tool.generate(tmp_path / "roster.csv", tmp_path / "key",
                      tmp_path / "out", say=lambda text: None)
    assert "a1: starchart: message is" in str(e.value)
    assert "a1: starchart.exe: message is" in str(e.value)
    assert sorted(os.listdir(tmp_path)) == ["key", "roster.csv"]
