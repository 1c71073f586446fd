"""A course's handouts: tools/handouts as an instructor runs it, its set
taken apart with the probes, what it refuses, and tools/reveal on a learner."""

import hashlib
import io
import json
import os
import subprocess
import zipfile

import pytest

from course.sets import message
from probe import REPORT, hidden
from support.keys import KEY, OTHER_KEY
from support.sets import (EXPORTS, PLATFORMS, handouts, learner_remnants, once, platform_set,
                          read_csv, tree)
from support.tools import load, run_tool

# As a platform exports it: a byte order mark, CRLF, quoted fields with
# commas, quotes and a line break, columns of no interest; ids that no
# folder may be named as they stand.
ROSTER = ('\ufeffName,ID,Email\r\n'
          '"Ada, L.",a001,ada@example.org\r\n'
          '"Bob ""B"" B",b002,bob@example.org\r\n'
          '"Cy\r\nD.", con.lee@uni.edu ,con@example.org\r\n'
          '\r\n'
          'Dé Ünal,d-004_星,de@example.org\r\n'
          'Eve,e`5|x,eve@example.org\r\n')
IDS = ["a001", "b002", "con.lee@uni.edu", "d-004_星", "e`5|x"]


def answers(out):
    return read_csv(out / "answers.csv")


def names(out):
    return {r["id"]: r["name"] for r in read_csv(out / "learners.csv")}


def make_set(where, key=KEY, roster=ROSTER, *extra):
    where.mkdir(parents=True)
    (where / "roster.csv").write_bytes(roster.encode())
    (where / "key").write_bytes(key)
    os.chmod(where / "key", 0o600)
    proc = handouts(where / "roster.csv", "--key", where / "key",
                    "--out", where / "out", *extra)
    assert proc.returncode == 0, proc.stderr
    return where / "out"


@pytest.fixture(scope="session")
def course(tmp_path_factory):
    return once(tmp_path_factory, "course", lambda where: make_set(
        where / "run", KEY, ROSTER, "--course", "RE 101, spring", "--deadline",
        "2027-03-01T23:59", "--timezone", "Europe/Paris",
        "--hand-in", "On the course page.")) / "run/out"


# --- the set ---

def test_layout_and_modes(course):
    rows = answers(course)
    assert [r["id"] for r in rows] == IDS
    assert len({r["message"] for r in rows}) == len(IDS)
    folders = names(course)
    assert folders["a001"] == "a001" and folders["d-004_星"] == "d-004_星"
    for unsafe in ("con.lee@uni.edu", "e`5|x"):
        assert folders[unsafe] != unsafe
        assert not set(folders[unsafe]) & set('<>:"/\\|?*`')
        assert folders[unsafe].split(".")[0].lower() != "con"
    assert sorted(os.listdir(course)) == [
        ".lock", ".seal", "BUILDINFO", "MANIFEST", "answers.csv", "course.json", "learners",
        "learners.csv", "mailmerge.csv"]
    assert sorted(os.listdir(course / "learners")) == sorted(
        [n for n in folders.values()] + [n + ".zip" for n in folders.values()])
    for private in (".lock", ".seal", "answers.csv", "learners.csv", "mailmerge.csv"):
        assert (course / private).stat().st_mode & 0o777 == 0o600, private
    for name in folders.values():
        assert (course / "learners" / name / "starchart").stat().st_mode & 0o777 == 0o755
        assert (course / "learners" / name / "TASK.txt").stat().st_mode & 0o777 == 0o644
    merge = read_csv(course / "mailmerge.csv")
    assert [(m["id"], m["email"], m["zip"]) for m in merge][0] == \
        ("a001", "ada@example.org", "learners/a001.zip")
    meta = json.loads((course / "course.json").read_text())
    assert meta["deadline"] == "2027-03-01T23:59:00+01:00"
    assert meta["timezone"] == "Europe/Paris" and meta["course"] == "RE 101, spring"


def test_manifest_lists_every_file(course):
    listed = {}
    for line in (course / "MANIFEST").read_text().splitlines():
        digest, rel = line.split("  ", 1)
        listed[rel] = digest
    # The lock of a run changing the set is no file of the set's.
    assert (course / ".lock").read_bytes() == b""
    files = {k: hashlib.sha256(v).hexdigest() for k, v in tree(course).items()
             if k not in ("MANIFEST", ".lock")}
    assert listed == files


def test_live_messages_are_the_answer_key(course, wine_session):
    """Every learner's Linux file under gdb, one learner's Windows file
    under winedbg."""
    folders = names(course)
    rows = answers(course)
    for row, galaxy in zip(rows, hidden.linux_many(
            [course / "learners" / folders[row["id"]] / "starchart" for row in rows])):
        assert hidden.problems(galaxy, row["message"]) == [], row["id"]
        assert galaxy["report"] == REPORT["linux"]
    if wine_session:
        pytest.skip("Wine cannot start (see test_wine_starts)")
    row = answers(course)[-1]
    galaxy = hidden.windows(course / "learners" / folders[row["id"]] / "starchart.exe")
    assert hidden.problems(galaxy, row["message"]) == []


def test_folders_zips_and_checksums_agree(course):
    folders = names(course)
    for row in answers(course):
        name = folders[row["id"]]
        folder = course / "learners" / name
        assert sorted(os.listdir(folder)) == ["BUILDINFO", "SHA256SUMS", "TASK.txt",
                                              "starchart", "starchart.exe"]
        subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"],
                       cwd=folder, check=True)
        sums = (folder / "SHA256SUMS").read_text().split()
        assert sums == [row["sha256_linux"], "starchart",
                        row["sha256_windows"], "starchart.exe"]
        task = (folder / "TASK.txt").read_text()
        assert task.startswith("RE 101, spring\n")
        assert row["id"] in task and row["sha256_windows"] in task
        assert "Deadline: 2027-03-01 23:59 (Europe/Paris, UTC+01:00)" in task
        assert "On the course page." in task and "same sixth galaxy" in task
        with zipfile.ZipFile(course / "learners" / (name + ".zip")) as z:
            assert z.testzip() is None
            for info in z.infolist():
                top, file = info.filename.split("/", 1)
                assert top == name
                assert z.read(info) == (folder / file).read_bytes()
                assert info.date_time == (1980, 1, 1, 0, 0, 0)
            # Unix modes with the regular-file type, as Info-ZIP's zip
            # writes them: a reader that goes by the type finds plain files.
            modes = {i.filename.split("/")[1]: (i.create_system, i.external_attr >> 16)
                     for i in z.infolist()}
            assert modes == {f: (3, 0o100755 if f.startswith("starchart") else 0o100644)
                             for f in os.listdir(folder)}


def test_nothing_handed_out_holds_the_key_or_a_message(course):
    messages = [r["message"].encode() for r in answers(course)]
    files = tree(course / "learners")
    for name in names(course).values():
        with zipfile.ZipFile(course / "learners" / (name + ".zip")) as z:
            files.update({"zip:" + i: z.read(i) for i in z.namelist()})
    for name, data in files.items():
        for secret in [KEY, KEY.hex().encode(), *messages]:
            assert secret not in data, name
    assert learner_remnants() == []


def test_same_key_and_roster_give_the_same_bytes(course, tmp_path):
    again = make_set(tmp_path / "again", KEY, ROSTER,
                     "--course", "RE 101, spring", "--deadline",
                     "2027-03-01T23:59", "--timezone", "Europe/Paris",
                     "--hand-in", "On the course page.")
    first, second = tree(course), tree(again)
    differ = sorted(k for k in first.keys() | second.keys() if first.get(k) != second.get(k))
    members = {}
    for name in differ:
        if name.endswith(".zip") and name in first and name in second:
            a, b = (zipfile.ZipFile(io.BytesIO(t[name])) for t in (first, second))
            members[name] = [i for i in a.namelist() if a.read(i) != b.read(i)]
    assert not differ, (differ, members)


def test_another_key_gives_other_messages(course, tmp_path):
    other = make_set(tmp_path / "other", OTHER_KEY)
    mine = {r["id"]: r for r in answers(course)}
    for row in answers(other):
        assert row["message"] != mine[row["id"]]["message"]
        assert row["sha256_linux"] != mine[row["id"]]["sha256_linux"]


# --- rosters as the platforms export them, unedited ---

THREE = ["alovelace", "ghopper", "aturing"]
MAILS = ["ada@uni.edu", "grace@uni.edu", "alan@uni.edu"]


@pytest.mark.parametrize("export, extra, said, ids", [
    ("plain.csv", (), "CSV with an id column: 3 learners by id (left out: empty row)",
     ["00123", "00124", "00125"]),
    ("github-roster.csv", (), "GitHub Classroom roster: 3 learners by identifier",
     ["ada@uni.edu", "grace@uni.edu", "00731"]),
    ("canvas.csv", (), "Canvas gradebook export: 3 learners by SIS Login ID "
     "(left out: points row, test student)", THREE),
    ("canvas-semicolon.csv", (), "Canvas gradebook export: 2 learners by SIS Login ID",
     ["aweiss", "jmueller"]),
    ("moodle-grades.csv", (), "Moodle grades export: 3 learners by Email address", MAILS),
    ("moodle-participants.csv", (), "Moodle participants download: 3 learners by "
     "Email address (left out: role Teacher [edsger@uni.edu], role Non-editing "
     "teacher [niklaus@uni.edu])", MAILS),
    ("moodle-participants-de.csv", (), "Moodle participants download: 1 learner by "
     "E-Mail-Adresse", ["joerg@uni.de"]),
    ("google-classroom.csv", (), "Google Classroom grades download: 3 learners by "
     "Email Address (left out: dates row, points row, class average row)", MAILS),
    ("blackboard-gc.xls", (), "Blackboard gradebook download: 2 learners by Username "
     "(left out: not in the course [aturing])", THREE[:2]),
    ("blackboard-ultra.csv", (), "Blackboard gradebook download: 2 learners by Username "
     "(left out: preview user)", THREE[:2]),
    ("brightspace.csv", (), "Brightspace grades export: 3 learners by Username", THREE),
    ("registrar-de.csv", ("--id-column", "Matrikelnummer"),
     "3 learners by Matrikelnummer", ["00731", "00732", "00733"]),
    ("canvas-names.csv", (), "Canvas gradebook export: 3 learners by SIS Login ID "
     "(left out: points row, test student)", THREE),
    ("sakai-gradebook.csv", (), "Sakai gradebook export: 4 learners by Student ID",
     THREE + ["jmueller"]),
    ("schoology-gradebook.csv", (), "Schoology gradebook export: 3 learners by Unique "
     "User ID", ["00123", "00124", "00125"]),
    ("openedx-profile.csv", (), "Open edX profile report: 3 learners by username "
     "(left out: staff [staff])",
     ["adalove", "ghopper", "aturing"]),
    ("openedx-grades.csv", (), "Open edX grade report: 3 learners by Username (left "
     "out: not in the course [aweiss])", ["adalove", "ghopper", "aturing"]),
])
def test_exports_are_taken_as_they_are(tmp_path_factory, tmp_path, course_key, export, extra,
                                       said, ids):
    """--check says what it would take and writes nothing; a real run takes
    exactly those learners (the run of the platform's course, when there
    is one: test_course)."""
    (tmp_path / "key").write_bytes(KEY)
    os.chmod(tmp_path / "key", 0o600)
    args = (EXPORTS / export, "--key", tmp_path / "key", "--out", tmp_path / "out", *extra)
    proc = handouts(*args, "--check")
    assert proc.returncode == 0, proc.stderr
    assert said in proc.stdout.splitlines()[0]
    assert sorted(os.listdir(tmp_path)) == ["key"]
    platform = next((p for p, e in PLATFORMS.items() if e == export and not extra), None)
    if platform:
        out = platform_set(tmp_path_factory, course_key, platform) / "set"
    else:
        proc = handouts(*args)
        assert proc.returncode == 0, proc.stderr
        out = tmp_path / "out"
    assert [r["id"] for r in answers(out)] == ids


def test_a_key_used_for_another_course_or_term_is_warned_of(tmp_path):
    """The same key gives an id the same message in every course: a set of
    another course or term made with it is warned of (its sets keep their
    messages); the key's record of its courses is the instructor's alone."""
    (tmp_path / "roster.csv").write_text("id\na1\n")
    (tmp_path / "key").write_bytes(KEY)
    os.chmod(tmp_path / "key", 0o600)

    def made(out, course, deadline, *more):
        return handouts(tmp_path / "roster.csv", "--key", tmp_path / "key", "--out",
                        tmp_path / out, "--course", course, "--deadline", deadline,
                        "--timezone", "Europe/Paris", *more)
    first = made("winter", "RE 101", "2027-03-01")
    assert first.returncode == 0 and "new key" not in first.stderr, first.stderr
    assert os.stat(tmp_path / "key.courses").st_mode & 0o777 == 0o600
    assert (tmp_path / "key").read_bytes() == KEY
    again = made("winter", "RE 101", "2027-03-01", "--force")     # the same set again
    section = made("winter-b", "RE 101", "2027-03-01", "--check")  # another section
    assert "new key" not in again.stderr + section.stderr
    for out, course, deadline, *more in (("summer", "RE 101", "2027-07-01"),
                                         ("other", "RE 202", "2027-03-01"),
                                         # the next term over the same folder
                                         ("winter", "RE 101", "2027-07-01", "--force")):
        proc = made(out, course, deadline, "--check", *more)
        assert proc.returncode == 0, proc.stderr
        assert ("%s made a set of `RE 101` (deadline 2027-03-01T23:59:59+01:00) in %s: a "
                "learner of both, or one who takes the course again, gets the same "
                "message in each; make a new key for each course and term (--new-key)"
                % (tmp_path / "key", tmp_path / "winter")) in proc.stderr, proc.stderr
    assert answers(tmp_path / "winter")[0]["message"] == message.derive_all(
        KEY, ["a1"])["a1"][0]
    # A set made again over its folder is on the record as well.
    assert made("winter", "RE 101", "2027-07-01", "--force").returncode == 0
    assert (tmp_path / "key.courses").read_text().count("\tRE 101\t") == 2


@pytest.mark.parametrize("record", ["fifo", "folder"])
def test_a_keys_record_that_is_no_file_is_warned_of_not_waited_on(tmp_path, record):
    """The set is made, and said to be, when the key's record of its courses
    cannot be written: no run waits on a FIFO's reader there."""
    (tmp_path / "roster.csv").write_text("id\na1\n")
    (tmp_path / "key").write_bytes(KEY)
    os.chmod(tmp_path / "key", 0o600)
    (os.mkfifo if record == "fifo" else os.mkdir)(tmp_path / "key.courses")
    proc = handouts(tmp_path / "roster.csv", "--key", tmp_path / "key", "--out",
                    tmp_path / "out", env=dict(os.environ), timeout=120 * load())
    assert proc.returncode == 0, proc.stderr
    assert "key.courses: the key's record of its courses was not written" in proc.stderr
    assert answers(tmp_path / "out")[0]["id"] == "a1"


def test_an_unknown_header_names_its_columns(tmp_path):
    (tmp_path / "key").write_bytes(KEY)
    proc = handouts(EXPORTS / "registrar-de.csv", "--key", tmp_path / "key",
                    "--out", tmp_path / "out", "--check", timeout=20)
    assert proc.returncode == 2
    assert "`Matrikelnummer`" in proc.stderr and "--id-column" in proc.stderr


# --- reveal on a learner's folder ---

def reveal(*args):
    return run_tool("reveal", *args, status=None)


def test_reveal_agrees_with_a_learners_folder(course):
    row = answers(course)[2]
    proc = reveal(course / "learners" / names(course)[row["id"]])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("message    " + row["message"]) == 2
    assert "answer key: %s\n" % row["message"] in proc.stdout


def copy_set(course, where):
    (where / "learners").mkdir(parents=True)
    for name in ("answers.csv", "learners.csv"):
        (where / name).write_bytes((course / name).read_bytes())


@pytest.mark.parametrize("case, said", [
    ("pair of another", "not the file of the answer key"),
    ("files of two learners", "the two files hold different hidden galaxies"),
    ("folder not named", "names no learner folder"),
])
def test_reveal_fails(course, tmp_path, case, said):
    folders = list(names(course).values())
    copy_set(course, tmp_path)
    target = tmp_path / "learners" / (folders[0] if case != "folder not named" else "zz9")
    target.mkdir()
    first, second = course / "learners" / folders[0], course / "learners" / folders[1]
    sources = {"pair of another": (second, second), "files of two learners": (first, second),
               "folder not named": (first, first)}[case]
    for source, name in zip(sources, ("starchart", "starchart.exe")):
        (target / name).write_bytes((source / name).read_bytes())
        os.chmod(target / name, 0o755)
    proc = reveal(target)
    assert proc.returncode == 1, proc.stdout
    assert said in proc.stderr


@pytest.mark.parametrize("where", ["alone", "learners/alone"])
def test_reveal_refuses_a_learners_folder_outside_its_set(course, tmp_path, where):
    """A learner's folder copied out of its set (alone, or into a
    learners/ folder with no answer key above): refused in one line before
    any debugger runs, never "none found" with status 0."""
    import shutil
    target = tmp_path / where
    shutil.copytree(course / "learners" / list(names(course).values())[0], target)
    proc = reveal(target)
    assert proc.returncode == 2, proc.stdout
    assert proc.stdout == "" and proc.stderr.count("\n") == 1, proc.stderr
    assert "a learner's folder outside its set" in proc.stderr


def test_a_learners_folder_and_zip_come_from_learners_csv(tmp_path):
    """For learners whose folder is not their id (an email over 64 bytes,
    case twins, an id the folder rules change), Key.folder and Key.zip name
    what the set holds, as MANIFEST and the mail merge do, and reveal finds
    each learner's message from the folder."""
    from support.rosters import ODD_ROSTER
    from support.sets import write_set
    from course.sets import courseset
    out = write_set(tmp_path / "set", ODD_ROSTER)
    key = courseset.Key(out)
    files = courseset.manifest(out)
    merge = {r["id"]: r["zip"] for r in read_csv(out / "mailmerge.csv")}
    for ident, _ in ODD_ROSTER:
        assert key.folder(ident).name != ident
        assert key.zip(ident).is_file() and key.zip_path(ident) in files
        assert merge[ident] == key.zip_path(ident)
        assert courseset.owner_of(key.folder(ident))[0] == key.messages[ident]
        assert (key.folder(ident) / "TASK.txt").read_text().count(ident) == 2
    assert message.derive_all(KEY, [i for i, _ in ODD_ROSTER]) and True


@pytest.mark.parametrize("name", ["answers.csv", "learners.csv", "course.json"])
def test_a_key_whose_files_are_links_is_refused(tmp_path, name):
    """The grader and the server read a set through courseset.Key: a file of
    the set that is a link, to the very same bytes even, is not read."""
    from support.sets import write_set
    from course.sets import courseset
    from course.errors import Refused
    out = write_set(tmp_path / "set")
    (tmp_path / name).write_bytes((out / name).read_bytes())
    (out / name).unlink()
    (out / name).symlink_to(tmp_path / name)
    with pytest.raises(Refused, match="is a link"):
        courseset.Key(out)


def test_reveal_answers_help():
    proc = reveal("--help")
    assert proc.returncode == 0 and "reveal [FOLDER]" in proc.stdout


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
    assert message.derive_all(KEY, ids[::-1]) == derived


def test_messages_stay_distinct_when_words_are_few():
    """About 50 messages for 30 learners: draws collide, and draw again;
    messages a set holds already are never drawn."""
    few = message.Words(["An", "As"], ["doors", "bread", "bagel", "adorn"])
    derived = message.derive_all(KEY, [str(i) for i in range(30)], few)
    texts = {m for m, _ in derived.values()}
    assert len(texts) == 30
    assert all(m[:3] in ("An_", "As_") for m in texts)
    more = message.derive_all(KEY, [str(i) for i in range(30, 40)], few, taken=texts)
    assert not texts & {m for m, _ in more.values()}


def test_word_list_is_spelt_from_the_names():
    first, rest = message.load_words()
    assert len(first) > 100 and len(rest) > 300
    for w in first + rest:
        assert all(c in message.PLACES for c in w), w
        assert w[1:].islower()
