"""Evidence of sharing, through the real server (Flask's test client, its
clock set by the test): a table of class histories and the learners each
signal names, on the page, in the exports and in tools/grade; decoys that
collide with no message, stay out of every learner's file and survive
--add, --reissue and --merge; an earlier term's message traced; receipts
checked offline, every altered field refused; an old serve.db migrated."""

import csv
import dataclasses
import html
import io
import os
import re
import sqlite3
import subprocess
import zipfile
from datetime import datetime, timedelta, timezone

import pytest

from course.builds import handouts
from course.errors import Refused
from course.grading import signals
from course.server import receipts, state as serverstate
from course.sets import courserecord, message, serverfiles, traces
from course.sets.courseset import Key
from support.keys import KEY, OTHER_KEY, key_file
from support.sets import write_set
from support.tools import SERVE, load, run_tool
from support.web import (Client, answers, hand_in, instructor, process,  # noqa: F401
                         rows_of, serve, staff_member)

T0 = datetime(2027, 1, 4, 9, 0, tzinfo=timezone.utc)
LAB = "10.20.30.%d"
CLASS = ["l%d" % k for k in range(1, 7)] + [
    "nodl", "copier", "quick", "b1", "b2", "b3", "traveller", "decoyed", "repeat"]
# What each signal must name, and no one else.
EXPECTED = {
    "before download": {"nodl"},
    "fast": {"quick"},
    "burst": {"b1", "b2", "b3"},
    "many networks": {"traveller"},
    "shared network": {"l1", "l2", "l3", "l4", "l5"},
    "another's message": {"copier"},
    "earlier term": {"repeat"},
    "decoy": {"decoyed"},
}


class Clock:
    """The server's clock (state.now), moved by the test."""

    def __init__(self, monkeypatch):
        self.t = T0
        monkeypatch.setattr(serverstate, "now", lambda: self.t.isoformat())

    def at(self, seconds):
        self.t = T0 + timedelta(seconds=seconds)


@pytest.fixture
def clock(monkeypatch):
    return Clock(monkeypatch)


def make_set(tmp_path, ids=CLASS, name="set", key=KEY):
    """A set of `ids`, as made from a plain CSV roster, in a zone far from UTC."""
    course = dataclasses.replace(courserecord.made(
        "Pacific/Kiritimati", "2099-01-01T12:00+00:00", "RE", None),
        platform="plain", id_column="id")
    return write_set(tmp_path / name, tuple((i, "") for i in ids), key=key, course=course)


class Learner:
    def __init__(self, server, clock, ident):
        self.server, self.clock, self.ident, self.c = server, clock, ident, None

    def sign_in(self, at, address):
        self.clock.at(at)
        self.c = Client(self.server, address=address)
        self.c.get()
        r = self.c.post("/sign-in", {"id": self.ident, "code": self.server.codes()[self.ident]})
        assert r.status == 303, r.text
        return self

    def download(self, at):
        self.clock.at(at)
        assert self.c.get("/handout").status == 200
        return self

    def hand_in(self, at, text, address=None):
        self.c.address = address or self.c.address
        self.clock.at(at)
        r = hand_in(self.c, text)
        assert r.status == 200, r.text
        return r


def histories(server, clock, out, old):
    """The class's histories, EXPECTED's table made through the server."""
    mine, theirs = answers(out), answers(old)
    decoy = run_tool("serve", out, "--decoy", "to the forum thread of March 3").stdout.strip()
    run_tool("serve", out, "--earlier", old, "--earlier-term", "2026 autumn")
    who = {i: Learner(server, clock, i) for i in CLASS}
    for k in range(1, 7):
        ident = "l%d" % k
        who[ident].sign_in(k * 60, "198.51.%d.7" % k).download(k * 60 + 10)
        who[ident].hand_in(k * 60 + 1800, "not it")
        who[ident].hand_in(k * 60 + 3600 + k * 600, mine[ident])
    for k in range(1, 6):                           # a lab's sessions: sign-ins only
        Learner(server, clock, "l%d" % k).sign_in(20000 + k, LAB % k)
    for address in ("198.51.6.8", "2001:db8:6::1", "2001:db8:6::2", "2001:db8:6::3",
                    "::ffff:198.51.6.9", "203.0.114.1"):   # three networks, seven addresses
        Learner(server, clock, "l6").sign_in(21000, address)
    who["nodl"].sign_in(500, "198.51.50.7").hand_in(4000, mine["nodl"])
    who["nodl"].download(5000)                      # after: still before download
    who["copier"].sign_in(600, "198.51.60.7").hand_in(7000, mine["l1"])
    who["quick"].sign_in(700, "198.51.70.7").download(8000).hand_in(8020, mine["quick"])
    for j in (1, 2, 3):
        ident = "b%d" % j
        who[ident].sign_in(800 + j, "198.51.8%d.7" % j).download(900 + j)
        who[ident].hand_in(9000 + 10 * j, mine[ident], address="192.0.2.1%d" % j)
    t = who["traveller"].sign_in(1000, "198.51.90.7").download(1010)
    for n, address in enumerate(("2001:db8:1::1", "2001:db8:1::2", "2001:db8:2::1",
                                 "::ffff:198.51.90.8", "203.0.113.5")):
        Learner(server, clock, "traveller").sign_in(1100 + n, address)
    t.hand_in(6010, mine["traveller"])
    d = who["decoyed"].sign_in(1100, "198.51.100.7").download(1110)
    d.hand_in(3000, decoy)
    d.hand_in(5110, mine["decoyed"])
    r = who["repeat"].sign_in(1200, "198.51.110.7").download(1210)
    r.hand_in(3500, theirs["old1"])
    r.hand_in(5710, mine["repeat"])
    return decoy


def named(rows, kind_at=0, learners_at=1, split=", "):
    out = {}
    for row in rows:
        out.setdefault(row[kind_at], set()).update(row[learners_at].split(split))
    return out


def test_each_signal_names_exactly_its_learners(tmp_path, serve, clock):
    out, old = make_set(tmp_path), make_set(tmp_path, ["old1", "old2"], "old", OTHER_KEY)
    server = serve(out)
    histories(server, clock, out, old)
    boss = instructor(server)
    page = boss.get("/instructor").text
    shown = rows_of(page, "signals")
    assert named(shown) == EXPECTED
    evidence = {r[0]: r[3] for r in shown}
    assert "the decoy given to the forum thread of March 3" in evidence["decoy"]
    assert "the message of old1 of term 2026 autumn" in evidence["earlier term"]
    assert "never downloaded" not in evidence["before download"]   # she did, after
    assert "192.0.2.0/24" in evidence["burst"] and "10.20.30.0/24" in evidence["shared network"]
    assert "4 networks" in evidence["many networks"]
    assert re.search(r'id="spread">[^<]*1[0-9] learners timed: fastest 20 s', page)
    assert len(re.findall(r'class="signal"', page)) == sum(
        1 for r in shown if r[2])                   # each timed signal marked on the picture
    assert [r[1] for r in rows_of(page, "decoys")] == ["to the forum thread of March 3"]

    exported = boss.get("/instructor/signals.csv")
    assert exported.status == 200
    rows = list(csv.DictReader(io.StringIO(exported.text)))
    assert named([(r["kind"], r["learner"]) for r in rows]) == EXPECTED
    assert len({r["signal"] for r in rows if r["kind"] == "burst"}) == 1   # one burst, three rows
    notes = {r["id"]: r["note"] for r in csv.DictReader(io.StringIO(
        boss.get("/instructor/hand-ins.csv").text)) if r["note"]}
    assert notes["decoyed"] == "a decoy (given to the forum thread of March 3)"
    # The other roles see the same signals, none of the learners' addresses.
    for role in ("viewer", "grader"):
        staff = staff_member(server, role)
        seen = staff.get("/instructor").text
        assert named(rows_of(seen, "signals")) == EXPECTED
        assert "activity.csv" not in seen and staff.get("/instructor/activity.csv").status == 403
        csv_of = staff.get("/instructor/signals.csv")
        assert csv_of.status == (200 if role == "viewer" else 403)
        for text in (seen, csv_of.text):
            assert not re.search(r"198\.51\.|10\.20\.30\.|192\.0\.2\.|2001:db8|203\.0\.11", text)
        if role == "viewer":
            assert named([(r["kind"], r["learner"]) for r in csv.DictReader(
                io.StringIO(csv_of.text))]) == EXPECTED
            withheld = csv_of.body
    assert notes["repeat"] == "the message of old1 of term 2026 autumn"

    # tools/grade from the server's exports: the same signals, byte for byte.
    for name in ("hand-ins.csv", "activity.csv"):
        (tmp_path / name).write_bytes(boss.get("/instructor/" + name).body)
    ran = run_tool("grade", out / "answers.csv", tmp_path / "hand-ins.csv", "--time-column",
                   "time", "--activity", tmp_path / "activity.csv", "--signals",
                   tmp_path / "signals.csv")
    assert (tmp_path / "signals.csv").read_bytes() == exported.body
    run_tool("serve", out, "--archive", tmp_path / "records.zip")
    # The archive outlives the purge: its signals keep no address, as a viewer's.
    assert zipfile.ZipFile(tmp_path / "records.zip").read("signals.csv") == withheld
    assert (tmp_path / "signals.csv").stat().st_mode & 0o777 == 0o600
    said = [l for l in ran.stderr.splitlines() if l.startswith("grade: signal, ")]
    assert {l.split(": ")[1].removeprefix("signal, ") for l in said} == set(EXPECTED) - {
        "another's message"}
    assert "decoyed: handed in the decoy given to the forum thread of March 3" in ran.stderr
    # Without the server's activity, what the hand-ins alone show.
    ran = run_tool("grade", out / "answers.csv", tmp_path / "hand-ins.csv", "--time-column",
                   "time")
    kinds = {l.split(": ")[1] for l in ran.stderr.splitlines() if "signal, " in l}
    assert kinds == {"signal, earlier term", "signal, decoy"}


def test_the_grades_name_a_decoy_and_an_earlier_term_as_the_hand_ins_do(tmp_path, serve,
                                                                         clock):
    """A grade that counts a decoy or an earlier term's message says so in
    its note, as another learner's message does, on the server and in
    tools/grade from the server's hand-ins alike."""
    out, old = make_set(tmp_path, ["ada", "bob"]), make_set(tmp_path, ["old1"], "old", OTHER_KEY)
    server = serve(out)
    decoy = run_tool("serve", out, "--decoy", "a chat").stdout.strip()
    run_tool("serve", out, "--earlier", old, "--earlier-term", "spring")
    Learner(server, clock, "ada").sign_in(0, "192.0.2.1").hand_in(5, decoy)
    Learner(server, clock, "bob").sign_in(10, "192.0.2.2").hand_in(15, answers(old)["old1"])
    boss = instructor(server)
    served = boss.get("/instructor/grades.csv").body
    notes = {r["id"]: r["note"] for r in csv.DictReader(io.StringIO(served.decode()))}
    assert notes == {"ada": "a decoy (given a chat)", "bob": "the message of old1 of term spring"}
    (tmp_path / "hand-ins.csv").write_bytes(boss.get("/instructor/hand-ins.csv").body)
    ran = run_tool("grade", out / "answers.csv", tmp_path / "hand-ins.csv", "--time-column", "time")
    assert ran.stdout.encode() == served


def test_odd_answers_find_the_same_signals_in_tools_grade(tmp_path, serve, clock):
    """Hand-ins near another's message with a control character, a formula's
    start, an invisible character or quotes: the server's signals.csv and
    tools/grade's from the exports are the same bytes."""
    out = make_set(tmp_path, ["ada", "bob"])
    server = serve(out)
    ada = Learner(server, clock, "ada").sign_in(0, "192.0.2.1").download(5)
    m = answers(out)["bob"]
    for k, a in enumerate([m[:-1] + "\x01", "=" + m[1:], m[:5] + "\u202e" + m[6:],
                           " '" + m + "' "]):
        ada.hand_in(60 + k, a)
    boss = instructor(server)
    exported = boss.get("/instructor/signals.csv").body
    for name in ("hand-ins.csv", "activity.csv"):
        (tmp_path / name).write_bytes(boss.get("/instructor/" + name).body)
    run_tool("grade", out / "answers.csv", tmp_path / "hand-ins.csv", "--time-column", "time",
             "--activity", tmp_path / "activity.csv", "--signals", tmp_path / "signals.csv")
    assert (tmp_path / "signals.csv").read_bytes() == exported
    assert exported.count(b"another's message,ada") >= 2


@pytest.mark.parametrize("proxy, kept", [
    (None, "192.0.2.50"),                   # a forwarded header from anyone: not believed
    ("192.0.2.50", "2001:db8:5::9"),        # from the proxy named: the client's address
])
def test_an_address_forwarded_is_believed_from_the_proxy_alone(tmp_path, serve, proxy, kept):
    out = make_set(tmp_path, ["ada"])
    server = serve(out, proxy=proxy)
    c = Client(server, headers={"X-Forwarded-For": "2001:db8:5::9"}, address="192.0.2.50")
    c.get()
    assert c.post("/sign-in", {"id": "ada", "code": server.codes()["ada"]}).status == 303
    hand_in(c, answers(out)["ada"])
    assert {(r[0], r[3]) for r in server.state.activity()} == {("sign-in", kept),
                                                                ("hand-in", kept)}


def test_signing_in_over_and_over_keeps_a_bounded_record(tmp_path, serve, clock, monkeypatch):
    """Past MOST_SIGNINS of a learner's sign-ins, only one from a network
    none came from is kept: the records grow no further, and a new network
    is still seen."""
    monkeypatch.setattr(serverstate, "MOST_SIGNINS", 3, raising=False)
    out = make_set(tmp_path, ["ada"])
    server = serve(out)
    for n in range(6):
        Learner(server, clock, "ada").sign_in(n, "192.0.2.%d" % n)     # one /24
    Learner(server, clock, "ada").sign_in(10, "198.51.100.1")          # a new one
    Learner(server, clock, "ada").sign_in(11, "198.51.100.2")
    assert [r[3] for r in server.state.activity() if r[0] == "sign-in"] == [
        "192.0.2.0", "192.0.2.1", "192.0.2.2", "198.51.100.1"]


def test_the_rules_at_their_edges(tmp_path):
    """Below a tenth of the median only with enough learners timed; a burst
    from BURST_LEARNERS within BURST_SECONDS; /24 and /64; an address that
    is none."""
    out = make_set(tmp_path, ["a", "b", "c", "d", "e"])
    key = Key(out)
    m = key.messages
    at = lambda s: T0 + timedelta(seconds=s)        # noqa: E731
    downloads = {i: at(0) for i in m}
    solved = {"a": 10, "b": 1000, "c": 1100, "d": 1200, "e": 1300}
    handins = [(i, at(s), m[i], "192.0.%d.1" % n) for n, (i, s) in enumerate(solved.items())]
    found = signals.find(key, handins, downloads, [])
    assert [(s.kind, s.learners) for s in found.signals] == [("fast", ("a",))]
    assert signals.find(key, handins[:4], downloads, []).signals == []     # 4 timed: too few
    three = [(i, at(60 * n), m[i], "2001:db8::%d" % n) for n, i in enumerate("abc")]
    assert signals.find(key, three, None, None).signals == []             # 120 s apart
    close = [(i, at(30 * n), m[i], "2001:db8::%d" % n) for n, i in enumerate("abc")]
    assert [s.learners for s in signals.find(key, close, None, None).signals] == [
        ("a", "b", "c")]
    apart = [(i, at(n), m[i], "2001:db8:%d::1" % n) for n, i in enumerate("abc")]
    assert signals.find(key, apart, None, None).signals == []             # three /64s
    for address, net in [("192.0.2.77", "192.0.2.0/24"), ("::ffff:192.0.2.1", "192.0.2.0/24"),
                         ("fe80::1%eth0", "fe80::/64"), ("", None), ("unix", None),
                         ("127.0.0.1", None), ("::1", None), ("::ffff:127.0.0.1", None)]:
        assert str(signals.network(address)) == str(net)


@pytest.mark.parametrize("kind, count, named", [
    ("burst", signals.BURST_SECONDS, True),         # the last one just within
    ("burst", signals.BURST_SECONDS + 1, False),
    ("many networks", signals.MANY_NETWORKS, True),
    ("many networks", signals.MANY_NETWORKS - 1, False),
    ("shared network", signals.MANY_LEARNERS, True),
    ("shared network", signals.MANY_LEARNERS - 1, False),
    ("fast", 100, False),                           # exactly a tenth of the median: not below
    ("fast", 99, True),
])
def test_each_rule_at_exactly_its_threshold(tmp_path, kind, count, named):
    ids = ["p%d" % n for n in range(8)]
    key = Key(make_set(tmp_path, ids))
    m, at = key.messages, lambda s: T0 + timedelta(seconds=s)     # noqa: E731
    handins, downloads, seen = [], None, []
    if kind == "burst":                             # three learners, the last `count` s on
        handins = [(i, at(s), m[i], "192.0.2.%d" % n)
                   for n, (i, s) in enumerate(zip(ids, (0, 1, count)))]
    elif kind == "many networks":                   # one learner from `count` /24s
        seen = [("p0", at(n), "198.51.%d.1" % n) for n in range(count)]
    elif kind == "shared network":                  # `count` learners from one /24
        seen = [(i, at(n), "198.51.7.%d" % n) for n, i in enumerate(ids[:count])]
    else:                                           # the class's median 1000 s
        downloads = {i: at(0) for i in ids[:5]}
        handins = [(i, at(s), m[i], "") for i, s in zip(ids, (count, 1000, 1000, 1000, 2000))]
    found = [s for s in signals.find(key, handins, downloads, seen).signals if s.kind == kind]
    assert bool(found) == named


# --- decoys ---

def test_decoys_collide_with_no_message_and_stay_out_of_learners_files(tmp_path, serve,
                                                                       monkeypatch):
    out, old = make_set(tmp_path, ["ada", "bob", "cy"]), make_set(
        tmp_path, ["old1"], "old", OTHER_KEY)
    serve(out)
    run_tool("serve", out, "--earlier", old, "--earlier-term", "spring")
    taken = set(answers(out).values()) | set(answers(old).values())
    # The first draws are a learner's, an earlier term's, then a decoy's own.
    derive, draws = message.derive, [answers(out)["bob"], answers(old)["old1"]]
    monkeypatch.setattr(message, "derive", lambda *a: (draws.pop(0), None) if draws
                        else derive(*a))
    given = [run_tool("serve", out, "--decoy", "thread %d" % n).stdout.strip()
             for n in range(30)]
    monkeypatch.setattr(message, "derive", derive)
    assert len(set(given)) == 30 and not set(given) & taken
    words = message.Words(*message.load_words())
    for decoy in given:                     # the shape of a learner's message
        parts = decoy.split("_")
        assert len(decoy) == message.LENGTH and len(parts) == message.WORDS
        assert tuple(map(len, parts)) in words.shapes and parts[0][0].isupper()
    kept = serverfiles.path(out, traces.DECOYS)
    assert kept.stat().st_mode & 0o777 == 0o600
    assert set(traces.decoys(out)) == set(given)
    for path in (out / "learners").rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            inside = [data] if path.suffix != ".zip" else [
                z.read(n) for z in [zipfile.ZipFile(path)] for n in z.namelist()]
            assert not any(d.encode() in b for d in given for b in inside), path
    for name in ("answers.csv", "learners.csv", "mailmerge.csv", "MANIFEST"):
        assert not any(d in (out / name).read_text() for d in given)


def test_the_instructor_issues_a_decoy_on_the_page(tmp_path, serve, clock):
    out = make_set(tmp_path, ["ada", "bob"])
    server = serve(out)
    boss = instructor(server)
    r = boss.post("/instructor/decoy", {"note": "  to the  forum "})
    decoy = re.search(r'<code id="decoy">([^<]+)</code>', r.text).group(1)
    assert r.status == 200 and traces.decoys(out) == {decoy: "to the forum"}
    assert rows_of(r.text, "decoys") == [[decoy, "to the forum"]]
    assert boss.post("/instructor/decoy", {"note": " "}).status == 400
    bob = Learner(server, clock, "bob").sign_in(0, "192.0.2.1")
    told = [bob.hand_in(9, decoy).text]
    page = instructor(server).get("/instructor").text
    assert [r[:2] for r in rows_of(page, "signals")] == [["decoy", "bob"]]
    flagged = instructor(server).get("/instructor?show=flagged").text
    assert [r[0] for r in rows_of(flagged, "learners")] == ["bob"]     # the class's filter too
    told.append(bob.hand_in(19, answers(out)["ada"]).text)
    # Bob is told of the decoy what he is told of Ada's message: nothing tells them apart.
    said = [re.search(r'<p id="result"[^>]*>([^<]*)</p>', t).group(1) for t in told]
    assert said == ["not correct: that is not your message"] * 2


def plan(out, roster, *options):
    (out.parent / "roster.csv").write_text("id\n" + "".join(i + "\n" for i in roster))
    key_file(out.parent / "key")
    args = handouts.parser().parse_args([str(out.parent / "roster.csv"), "--key",
                                         str(out.parent / "key"), "--out", str(out),
                                         *options])
    return handouts.plan(args, lambda text: None)


@pytest.mark.parametrize("options, ident, attempt", [
    (["--add"], "newbie", 0),                   # a learner added draws past the decoys
    (["--reissue", "ada", "--add"], "ada", 1),  # so does a learner re-issued
    (["--force"], "bob", 0),                    # and one of a set made anew in its place
], ids=["add", "reissue", "force"])
def test_no_learner_draws_a_decoy(tmp_path, serve, options, ident, attempt):
    out = make_set(tmp_path, ["ada", "bob"])
    serve(out).stop()
    words = message.Words(*message.load_words())
    decoy = message.derive(KEY, ident, words, attempt)[0]
    traces._write(out, traces.DECOYS, traces.DECOYS_HEADER,
                  [{"message": decoy, "note": "planted", "made": T0.isoformat()}])
    p = plan(out, ["ada", "bob", "newbie"], *options)
    assert p.messages[ident][0] != decoy
    assert message.reproduces(KEY, ident, p.messages[ident][0], words)
    assert traces.decoys(out) == {decoy: "planted"}


@pytest.mark.parametrize("kept", [
    b"message,note\nX,y\n",                                  # a header not its own
    b"message,note,made\nX,\"y\n",                           # a quote left open
    b"message,note,made\nX,%s,z\n" % (b"y" * 20000),          # a field past the bound
    b"message,note,made\nX,\xff,z\n",                        # not UTF-8
], ids=["header", "quote", "field", "encoding"])
def test_a_decoys_file_spoilt_fails_no_hand_in(tmp_path, serve, clock, kept):
    """decoys.csv edited by hand into one the tools cannot read: every hand-in
    is still judged and kept, the decoys read before still traced, the
    instructor's page says what is wrong; tools/grade refuses in one line."""
    out = make_set(tmp_path, ["ada", "bob"])
    server = serve(out)
    decoy = run_tool("serve", out, "--decoy", "a chat").stdout.strip()
    bob = Learner(server, clock, "bob").sign_in(0, "192.0.2.1")
    bob.hand_in(5, answers(out)["bob"])             # the decoys read
    serverfiles.path(out, traces.DECOYS).write_bytes(kept)
    ada = Learner(server, clock, "ada").sign_in(10, "192.0.2.2")
    assert 'data-result="correct"' in ada.hand_in(20, answers(out)["ada"]).text
    bob.hand_in(30, decoy)
    page = instructor(server).get("/instructor").text
    assert 'id="traces-problem"' in page and "decoys.csv" in page
    assert ["decoy", "bob"] in [r[:2] for r in rows_of(page, "signals")]
    (tmp_path / "hand-ins.csv").write_text("id,answer\nada,x\n")
    ran = run_tool("grade", out / "answers.csv", tmp_path / "hand-ins.csv", status=2)
    assert "decoys.csv" in ran.stderr and len(ran.stderr.splitlines()) == 1


def test_decoys_are_never_read_through_a_link_out_of_the_set(tmp_path, serve):
    """SET/server/ a link to a folder elsewhere: tools/grade and tools/handouts
    refuse in one line rather than read its decoys."""
    out = make_set(tmp_path, ["ada", "bob"])
    serve(out).stop()
    run_tool("serve", out, "--decoy", "a chat")
    (out / "server").rename(tmp_path / "elsewhere")
    (out / "server").symlink_to(tmp_path / "elsewhere")
    (tmp_path / "hand-ins.csv").write_text("id,answer\nada,x\n")
    ran = run_tool("grade", out / "answers.csv", tmp_path / "hand-ins.csv", status=2)
    assert "server: not a folder" in ran.stderr and len(ran.stderr.splitlines()) == 1
    with pytest.raises(Refused, match="server: not a folder"):
        plan(out, ["ada", "bob", "newbie"], "--add")


def test_an_earlier_key_is_read_only_and_refused_as_ones_own(tmp_path, serve):
    out, old = make_set(tmp_path, ["ada"]), make_set(tmp_path, ["old1", "old2"], "old",
                                                     OTHER_KEY)
    serve(out).stop()
    before = {p: p.read_bytes() for p in old.rglob("*") if p.is_file()}
    ran = run_tool("serve", out, "--earlier", old / "answers.csv", "--earlier-term", "2026")
    assert "took 2 messages of term 2026" in ran.stderr
    assert {p: p.read_bytes() for p in old.rglob("*") if p.is_file()} == before
    assert serverfiles.path(out, serverfiles.EARLIER).stat().st_mode & 0o777 == 0o600
    for args, said in [(["--earlier", out, "--earlier-term", "x"], "this set's own answer key"),
                       (["--earlier", old], "needs --earlier-term"),
                       (["--earlier-term", "x"], "goes with --earlier")]:
        ran = run_tool("serve", out, *args, status=2)
        assert said in ran.stderr and len(ran.stderr.splitlines()) == 1


# --- receipts ---

def receipt_of(page):
    return html.unescape(re.search(r'<pre id="receipt"[^>]*>(.*?)</pre>', page, re.S).group(1))


ALTERED = [
    ("learner", lambda v: "bob"),
    ("time", lambda v: v.replace("09:", "08:")),
    ("answer", lambda v: ("0" if v[0] != "0" else "1") + v[1:]),
    ("verdict", lambda v: "not correct" if v == "correct" else "correct"),
    ("signature", lambda v: ("0" if v[0] != "0" else "1") + v[1:]),
]


def test_a_receipt_is_genuine_and_every_altered_field_fails(tmp_path, serve, clock):
    out = make_set(tmp_path, ["ada", "bob"])
    server = serve(out)
    ada = Learner(server, clock, "ada").sign_in(0, "192.0.2.1").download(5)
    page = ada.hand_in(60, answers(out)["ada"]).text
    text = receipt_of(page)
    assert "learner: ada" in text and "verdict: correct" in text
    assert answers(out)["ada"] not in text          # the answer as a keyed digest
    path = tmp_path / "receipt.txt"
    path.write_text("\n\n" + text.replace("\n", "\r\n") + "\n")     # as mail may bring it
    ran = run_tool("serve", out, "--receipt", path)
    assert "a genuine receipt of this server: ada at 2027-01-04T09:01:00+00:00, correct; " \
           "the hand-in is on record" in ran.stderr
    for field, change in ALTERED:
        lines = [("%s: %s" % (field, change(l.split(": ", 1)[1])))
                 if l.startswith(field + ": ") else l for l in text.splitlines()]
        path.write_text("\n".join(lines) + "\n")
        ran = run_tool("serve", out, "--receipt", path, status=2)
        assert len(ran.stderr.splitlines()) == 1, field
        assert "not a genuine receipt of this server" in ran.stderr, field
    key = receipts.key(serverfiles.path(out))
    path.write_text(receipts.make(key, "ada", T0.isoformat(), "never handed in", "wrong", False))
    ran = run_tool("serve", out, "--receipt", path, status=1)   # genuine, not on record
    assert "but no such hand-in is on record" in ran.stderr
    other = make_set(tmp_path, ["ada"], "other")
    serve(other).stop()
    path.write_text(text)
    run_tool("serve", other, "--receipt", path, status=2)      # another server's
    for junk in ("", "hello\n", text.replace("signature", "sig"), text + "extra: 1\n"):
        path.write_text(junk)
        ran = run_tool("serve", out, "--receipt", path, status=2)
        assert "not a receipt" in ran.stderr and len(ran.stderr.splitlines()) == 1
    assert serverfiles.path(out, serverfiles.RECEIPT_KEY).stat().st_mode & 0o777 == 0o600


def test_a_receipt_as_an_editor_saved_it_checks_and_no_file_is_waited_on(tmp_path, serve,
                                                                         clock):
    """A receipt saved with a byte order mark (UTF-8, UTF-16) is as genuine;
    a FIFO, a folder or a link given for one is refused at once in one line."""
    out = make_set(tmp_path, ["ada"])
    server = serve(out)
    text = receipt_of(Learner(server, clock, "ada").sign_in(0, "192.0.2.1").hand_in(
        60, answers(out)["ada"]).text)
    server.stop()
    path = tmp_path / "receipt.txt"
    for saved in (b"\xef\xbb\xbf" + text.encode(), b"\xff\xfe" + text.encode("utf-16-le"),
                  b"\xfe\xff" + text.replace("\n", "\r\n").encode("utf-16-be")):
        path.write_bytes(saved)
        assert "the hand-in is on record" in run_tool("serve", out, "--receipt", path).stderr
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "folder").mkdir()
    (tmp_path / "link").symlink_to(path)
    for name, said in (("fifo", "not a regular file"), ("folder", "not a regular file"),
                       ("link", "is a link")):
        ran = subprocess.run([str(SERVE), str(out), "--receipt", str(tmp_path / name)],
                             capture_output=True, text=True, timeout=20 * load())
        assert ran.returncode == 2 and said in ran.stderr, ran.stderr
        assert len(ran.stderr.splitlines()) == 1


def test_a_receipt_of_an_id_with_a_line_separator_checks(tmp_path, serve, clock):
    """An id may hold U+2028 (no control, no invisible character): its
    receipt is read by its lines' ends alone."""
    ident = "zo\u00eb\u2028l"
    out = make_set(tmp_path, [ident])
    server = serve(out)
    text = receipt_of(Learner(server, clock, ident).sign_in(0, "192.0.2.1").hand_in(
        60, answers(out)[ident]).text)
    (tmp_path / "receipt.txt").write_text(text, encoding="utf-8")
    assert "the hand-in is on record" in run_tool("serve", out, "--receipt",
                                                  tmp_path / "receipt.txt").stderr


@pytest.mark.parametrize("kept", [b"", b"\n", b"ab12\n"], ids=["empty", "blank", "short"])
def test_a_receipt_key_cut_short_signs_and_checks_nothing(tmp_path, serve, kept):
    """A key file left empty or short (a crash as it was written) is refused
    in one line by the server and the checker: with it, anyone could sign."""
    out = make_set(tmp_path, ["ada"])
    serve(out).stop()
    key = serverfiles.path(out, serverfiles.RECEIPT_KEY)
    key.write_bytes(kept)
    path = tmp_path / "receipt.txt"
    path.write_text(receipts.make(kept.strip(), "ada", T0.isoformat(), "x", "wrong", False))
    ran = run_tool("serve", out, "--receipt", path, status=2)
    assert "receipt-key: " in ran.stderr and len(ran.stderr.splitlines()) == 1, ran.stderr
    with pytest.raises(Refused, match="receipt-key: (empty|cut short), not a key"):
        serve(out)


def test_every_worker_signs_with_the_one_key_and_keeps_the_addresses(tmp_path, process):
    """tools/serve with several workers: a receipt from whichever worker
    answered checks as genuine; each sign-in and hand-in is kept with its
    address."""
    out = make_set(tmp_path, ["ada", "bob", "cy"])
    server = process(out)
    texts = []
    for ident in ("ada", "bob", "cy") * 2:
        c = Client(server)
        c.get()
        assert c.post("/sign-in", {"id": ident, "code": server.codes()[ident]}).status == 303
        texts.append(receipt_of(hand_in(c, answers(out)[ident]).text))
    for n, text in enumerate(texts):
        (tmp_path / ("r%d" % n)).write_text(text)
        assert "the hand-in is on record" in run_tool("serve", out, "--receipt",
                                                      tmp_path / ("r%d" % n)).stderr
    boss = instructor(server)
    rows = list(csv.DictReader(io.StringIO(boss.get("/instructor/activity.csv").text)))
    assert sorted((r["what"], r["address"]) for r in rows) == \
        [("hand-in", "127.0.0.1")] * 6 + [("sign-in", "127.0.0.1")] * 6


def test_a_restored_server_checks_its_receipts_and_traces_its_decoys(tmp_path, serve,
                                                                      clock):
    out = make_set(tmp_path, ["ada", "bob"])
    server = serve(out)
    decoy = run_tool("serve", out, "--decoy", "a chat").stdout.strip()
    ada = Learner(server, clock, "ada").sign_in(0, "192.0.2.1")
    text = receipt_of(ada.hand_in(60, answers(out)["ada"]).text)
    run_tool("serve", out, "--backup", tmp_path / "copy.db")
    server.stop()
    (out / "server").rename(tmp_path / "lost")
    run_tool("serve", out, "--restore", tmp_path / "copy.db")
    (tmp_path / "receipt.txt").write_text(text)
    assert "the hand-in is on record" in run_tool("serve", out, "--receipt",
                                                  tmp_path / "receipt.txt").stderr
    assert traces.decoys(out) == {decoy: "a chat"}


def test_an_old_database_gains_the_addresses(tmp_path, serve, clock):
    out = make_set(tmp_path, ["ada", "bob"])
    serve(out).stop()
    state = serverstate.State(out)
    state.keep_handins([("bob", "2027-01-04T08:00:00+00:00", "x", 0, "")])
    state.close()
    db = sqlite3.connect(serverfiles.path(out, serverfiles.DB))
    db.execute("ALTER TABLE handins DROP COLUMN address")
    db.execute("DROP TABLE signins")
    db.commit()
    db.close()
    server = serve(out)
    ada = Learner(server, clock, "ada").sign_in(0, "192.0.2.1").download(5)
    ada.hand_in(60, answers(out)["ada"], address="192.0.2.2")
    assert server.state.activity() == [
        ("hand-in", "bob", "2027-01-04T08:00:00+00:00", "", "x"),
        ("sign-in", "ada", "2027-01-04T09:00:00+00:00", "192.0.2.1", ""),
        ("download", "ada", "2027-01-04T09:00:05+00:00", "", ""),
        ("hand-in", "ada", "2027-01-04T09:01:00+00:00", "192.0.2.2", answers(out)["ada"])]
    server.stop()
    ran = run_tool("serve", out, "--purge")         # addresses are personal data
    assert "learners' addresses" in ran.stderr
    state = serverstate.State(out)
    assert {r[3] for r in state.activity()} == {""}
    state.close()
