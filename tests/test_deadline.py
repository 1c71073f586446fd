"""One deadline everywhere: a table of deadlines as an instructor writes them
(a date alone, a time with an offset, a local time in a named zone, a day
across a change to summer time, an extension), each taken through the
whole course: tools/handouts' course record, every TASK.txt, tools/grade
on the set, and the server's page and grades.  A hand-in a second before
the instant counts everywhere; one a second after it is late everywhere."""

import csv
import io
import os
from datetime import datetime, timedelta, timezone

import pytest

from support.keys import key_file
from support.sets import write_set
from support.tools import FAR_ZONE, tool_process
from course.builds import handouts, packing
from support.web import App, Client, instructor, rows_of, table_of

UTC = timezone.utc


@pytest.mark.parametrize("deadline, zone, machine, instant, shown, extension", [
    ("2027-03-01", "Europe/Berlin", "Etc/UTC", "2027-03-01T22:59:59",
     "2027-03-01 23:59 (Europe/Berlin, UTC+01:00)", None),
    ("2024-12-10T23:59:00+01:00", None, "Etc/UTC", "2024-12-10T22:59:00",
     "2024-12-10 23:59 (UTC+01:00)", None),
    ("2024-12-10T23:59:00+01:00", None, "Europe/Berlin", "2024-12-10T22:59:00",
     "2024-12-10 23:59 (Europe/Berlin, UTC+01:00)", None),
    ("2027-01-15T23:59", "America/New_York", "Etc/UTC", "2027-01-16T04:59:00",
     "2027-01-15 23:59 (America/New_York, UTC-05:00)", None),
    ("2027-03-28", "Europe/Berlin", "Etc/UTC", "2027-03-28T21:59:59",
     "2027-03-28 23:59 (Europe/Berlin, UTC+02:00)", None),
    ("2027-03-20", "Europe/Berlin", "Etc/UTC", "2027-03-29T21:59:59",
     "2027-03-29 23:59 (Europe/Berlin, UTC+02:00)", "2027-03-29"),
], ids=["date-alone", "offset-as-written", "offset-of-this-machine", "local-in-a-zone",
        "summer-time-day", "extension-date-alone"])
def test_one_instant_everywhere(tmp_path, monkeypatch, deadline, zone, machine, instant,
                                shown, extension):
    monkeypatch.setenv("TZ", machine)
    due = datetime.fromisoformat(instant).replace(tzinfo=UTC)
    # tools/handouts: the course record it would write, and TASK.txt.
    (tmp_path / "roster.csv").write_text("id\nada\nbob\n")
    key_file(tmp_path / "key")
    args = handouts.parser().parse_args(
        [str(tmp_path / "roster.csv"), "--key", str(tmp_path / "key"), "--out",
         str(tmp_path / "set"), "--deadline", deadline] + (["--timezone", zone] if zone else []))
    course = handouts.plan(args, lambda text: None).course
    task = packing.task("ada", [], course)
    if extension is None:
        assert course.deadline == due
        assert "Deadline: %s\n" % shown in task
    out = write_set(tmp_path / "set", (("ada", ""), ("bob", "")), course=course)
    messages = {r["id"]: r["message"] for r in csv.DictReader(open(out / "answers.csv"))}
    before, after = due - timedelta(seconds=1), due + timedelta(seconds=1)
    when = {"ada": before, "bob": after}

    # tools/grade, on hand-ins at those instants written in UTC.
    (tmp_path / "handins.csv").write_text("id,answer,time\n" + "".join(
        "%s,%s,%s\n" % (i, messages[i], t.isoformat()) for i, t in when.items()))
    args = [out, tmp_path / "handins.csv", "--time-column", "time"]
    if extension:
        (tmp_path / "ext.csv").write_text("id,deadline\nada,%s\nbob,%s\n"
                                          % (extension, extension))
        args += ["--extensions", tmp_path / "ext.csv"]
    proc = tool_process("grade", *args, status=None, timeout=30)
    assert proc.returncode == 0, proc.stderr
    graded = {r["id"]: r for r in csv.DictReader(io.StringIO(proc.stdout))}
    assert graded["ada"]["correct"] == "1"
    assert graded["bob"]["correct"] == "" and "late, not counted" in graded["bob"]["note"]

    # The server: its page and its grades, on its own records of the same.
    app = App(out)
    try:
        boss = instructor(app)
        for ident in when:
            if extension:
                r = boss.post("/instructor/extension", {"id": ident, "deadline": extension})
                assert "deadline is now %s" % shown in r.text.replace("&#39;", "'")
            app.state.keep_handin(ident, when[ident].isoformat(), messages[ident], True)
        assert ("Deadline: %s" % shown) in boss.get("/instructor").text or extension
        grades = {g["id"]: g for g in table_of(boss.get("/instructor/grades.csv").body)}
        assert grades == graded
        for ident, verdict in (("ada", "correct"), ("bob", "correct, late: not counted")):
            c = Client(app)
            c.get()
            c.post("/sign-in", {"id": ident, "code": app.codes()[ident]})
            page = c.get().text
            assert '">%s</time>' % shown in page
            assert rows_of(page, "handins")[0][2] == verdict
    finally:
        app.stop()


@pytest.mark.parametrize("damage", [
    "{not json", '["a list"]', '{"deadline": "next friday"}', '{"deadline": 20270301}',
    '{"timezone": "Mars/Olympus"}', '{"deadline": "2027-03-01", "timezone": "../etc/x"}',
], ids=["not-json", "not-an-object", "deadline-words", "deadline-number", "no-zone",
        "zone-path"])
@pytest.mark.parametrize("tool", ["grade", "serve", "handouts"])
def test_a_damaged_course_record_is_one_line_wherever_it_is_read(tmp_path, tool, damage):
    from course.sets import courseset
    out = write_set(tmp_path / "set")
    (out / "course.json").write_text(damage)
    courseset.write_manifest(out)                   # as if the set had been made so
    (tmp_path / "in.csv").write_text("id,answer\nada,x\n")
    argv = {"grade": [out, tmp_path / "in.csv"],
            "serve": [out, "--listen", "127.0.0.1:0"],
            "handouts": ["--remove", "bob", "--out", out]}[tool]
    proc = tool_process(tool, *argv, status=None, timeout=30)
    lines = [l for l in proc.stderr.splitlines() if "running as root" not in l]
    assert proc.returncode == 2 and len(lines) == 1, proc.stderr
    assert "course.json" in lines[0] and "Traceback" not in proc.stderr


FAR = "not a deadline of between the years 1970 and 2200"


@pytest.mark.parametrize("deadline, zone, said", [
    ("2027-03-28T02:30", "Europe/Berlin", "2027-03-28 02:30 does not happen in Europe/"
     "Berlin (its clocks skip it): it reads as 2027-03-28T02:30:00+01:00 or as "
     "2027-03-28T02:30:00+02:00; write the one you mean, with its offset"),
    ("2027-10-31T02:30:00", "Europe/Berlin", "2027-10-31 02:30 happens twice in Europe/"
     "Berlin (its clocks go back): it reads as 2027-10-31T02:30:00+02:00 or as "
     "2027-10-31T02:30:00+01:00"),
    ("2027-03-14T02:00", "America/New_York", "does not happen in America/New_York"),
    ("2027-04-04T01:45", "Australia/Lord_Howe", "happens twice in Australia/Lord_Howe "
     "(its clocks go back): it reads as 2027-04-04T01:45:00+11:00 or as "
     "2027-04-04T01:45:00+10:30"),
    ("9999-12-31T23:59:59-12:00", None, FAR),
    ("0001-01-01", "UTC", FAR),
    ("1969-12-31T23:59:59+00:00", "Pacific/Kiritimati", FAR),
], ids=["skipped", "twice", "skipped-new-york", "twice-half-an-hour", "far-extension",
        "year-one", "before-1970"])
@pytest.mark.parametrize("machine", ["Pacific/Kiritimati", "Etc/UTC"])
def test_a_deadline_that_is_not_one_instant_is_refused(tmp_path, monkeypatch, deadline,
                                                       zone, said, machine):
    from course.errors import Refused
    monkeypatch.setenv("TZ", machine)
    (tmp_path / "roster.csv").write_text("id\nada\n")
    key_file(tmp_path / "key")
    args = handouts.parser().parse_args(
        [str(tmp_path / "roster.csv"), "--key", str(tmp_path / "key"), "--out",
         str(tmp_path / "set"), "--deadline", deadline] + (["--timezone", zone] if zone else []))
    with pytest.raises(Refused) as e:
        handouts.plan(args, lambda text: None)
    assert str(e.value).startswith("--deadline %r: " % deadline) and said in str(e.value)
    assert "\n" not in str(e.value) and len(str(e.value)) < 300


@pytest.mark.parametrize("text, zone, instant", [
    ("2027-03-28T03:30", "Europe/Berlin", "2027-03-28T01:30:00+00:00"),
    ("2027-10-31T02:30+01:00", "Europe/Berlin", "2027-10-31T01:30:00+00:00"),
    ("2027-10-31", "Europe/Berlin", "2027-10-31T22:59:59+00:00"),
    ("2027-04-04", "Australia/Lord_Howe", "2027-04-04T13:29:59+00:00"),
    ("2200-12-31T00:00+00:00", "UTC", "2200-12-31T00:00:00+00:00"),
], ids=["just-after-the-gap", "twice-with-its-offset", "date-on-a-fall-day",
        "date-in-a-half-hour-zone", "far-but-sane"])
def test_the_times_beside_them_are_taken(monkeypatch, text, zone, instant):
    from course.sets import courserecord
    monkeypatch.setenv("TZ", "Pacific/Kiritimati")
    moment = courserecord.deadline(text, courserecord.zone(zone))
    assert moment.astimezone(UTC).isoformat() == instant


@pytest.mark.parametrize("text, said", [
    ("2027-01-15T23:59:00+01:00", None), ("", None),
    ("9999-12-31T23:59:59-12:00", FAR),
    ("2027-01-15T23:59:00", "no offset"), ("next friday", "ISO 8601 with an offset"),
])
def test_a_stored_time_is_read_in_one_place(text, said):
    from course.sets import courserecord
    from course.errors import Refused
    if said is None:
        moment = courserecord.stored(text, "extension")
        assert moment is None if not text else moment == datetime.fromisoformat(text)
    else:
        with pytest.raises(Refused) as e:
            courserecord.stored(text, "extension")
        assert str(e.value) == "extension %r: not a stored time (%s)" % (text, said.replace(
            "deadline", "time"))


@pytest.mark.parametrize("extension, said", [
    ("9999-12-31T23:59:59-12:00", FAR), ("0001-01-01", FAR),
    ("2027-03-28T02:30", "it reads as 2027-03-28T02:30:00+01:00 or as 2027-03-28T02:30:00+02:00"),
])
def test_an_extension_that_is_not_one_instant_is_a_400(tmp_path, extension, said):
    out = write_set(tmp_path / "set", deadline="2027-03-20", timezone="Europe/Berlin")
    app = App(out)
    try:
        boss = instructor(app)
        r = boss.post("/instructor/extension", {"id": "ada", "deadline": extension})
        assert r.status == 400 and said in r.text
        assert boss.get("/instructor").status == 200
        c = Client(app)
        c.get()
        c.post("/sign-in", {"id": "ada", "code": app.codes()["ada"]})
        assert c.get().status == 200
    finally:
        app.stop()


@pytest.mark.parametrize("machine", ["Etc/UTC", FAR_ZONE, "Pacific/Pago_Pago"])
def test_a_workbooks_date_cells_are_the_courses_times_in_any_machine_zone(tmp_path, machine):
    """Hand-ins as a workbook of date cells (a form's export: wall times of
    the course's zone, as spreadsheets keep them), graded on machines far
    from it: a second before the deadline counts, a second after is late."""
    import openpyxl
    from course.sets import courserecord
    course = courserecord.made("America/New_York", "2027-01-15T23:59", "RE", None)
    out = write_set(tmp_path / "set", (("ada", ""), ("bob", "")), course=course)
    messages = {r["id"]: r["message"] for r in csv.DictReader(open(out / "answers.csv"))}
    book = openpyxl.Workbook()
    book.active.append(["id", "answer", "time"])
    due = datetime(2027, 1, 15, 23, 59)            # 04:59 UTC the next day
    for ident, seconds in (("ada", -1), ("bob", 1)):
        book.active.append([ident, messages[ident], due + timedelta(seconds=seconds)])
        book.active.cell(book.active.max_row, 3).number_format = "yyyy-mm-dd hh:mm:ss"
    book.save(tmp_path / "forms.xlsx")
    proc = tool_process("grade", out, tmp_path / "forms.xlsx", "--time-column", "time",
                        env=dict(os.environ, TZ=machine), status=0, timeout=30)
    graded = {r["id"]: r for r in csv.DictReader(io.StringIO(proc.stdout))}
    assert graded["ada"]["correct"] == "1", proc.stdout
    assert graded["bob"]["correct"] == "" and "late, not counted" in graded["bob"]["note"]
