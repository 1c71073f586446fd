"""tools/handouts against an instructor's ordinary mistakes and a machine's
ordinary faults: refused folders and keys, --force, --add and --remove,
signals at every stage, a folder that appears meanwhile, a full disk, no
permission.  Each loses nothing and leaves nothing but the set."""

import csv
import fcntl
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from probe import ROOT
from support.places import shared_folder
from support.keys import KEY, OTHER_KEY
from support.rosters import roster_of
from support.sets import (KILLING, copy_set, course_dir, handouts, learner_remnants, lock,
                          once, spawn, survivors, tree)
from support.tools import pace, tool_process

ROOT_ONLY = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (mounts)")


def ids_of(out, name="answers.csv"):
    with open(out / name, newline="") as f:
        return [r["id"] for r in csv.DictReader(f)]


# --- folders and keys that are refused before anything is built ---

def fifo(path):
    os.mkfifo(path)


@pytest.mark.parametrize("out, key, said", [
    ("{tmp}", None, "holds the roster"),
    ("{tmp}/..", None, "holds the roster"),
    (".", None, "is the current folder"),
    ("{root}/build/sets", None, "inside the project's build/"),
    ("{root}/dist/x", None, "inside the project's dist/"),
    ("{tmp}/out", lambda p: p.write_bytes(bytes(31)), "is not a course key"),
    ("{tmp}/out", lambda p: p.write_bytes(b"\x07" * 32), "one byte repeated"),
    ("{tmp}/out", fifo, "is not a regular file"),
    ("{tmp}/out", lambda p: None, "no key file"),
], ids=["roster-folder", "above-roster", "cwd", "build", "dist", "short-key",
        "one-byte-key", "fifo-key", "no-key"])
def test_refused_before_anything_is_built(tmp_path, out, key, said):
    work = tmp_path / "work"
    work.mkdir()
    roster, key_path = course_dir(work)
    if key:
        key_path.unlink()
        key(key_path)
    before = sorted(os.listdir(work))
    start = time.monotonic()
    proc = handouts(roster, "--key", key_path, "--out",
                    out.format(tmp=work, root=ROOT), cwd=work if out == "." else "/",
                    timeout=20)
    assert proc.returncode == 2, proc.stdout
    # Refused at its start: a run that built anything first takes longer.
    assert time.monotonic() - start < 5 + 10 * pace()
    assert said in proc.stderr and len(proc.stderr.splitlines()) == 1
    assert sorted(os.listdir(work)) == before
    assert not (ROOT / "build/sets").exists() and not (ROOT / "dist/x").exists()


@pytest.mark.parametrize("options, said", [
    (["--jobs", "0"], "'0' is not a number of cores"),
    (["--jobs", "many"], "'many' is not a number of cores"),
    (["--deadline", "next friday"], "--deadline 'next friday': not an ISO 8601 time"),
    (["--deadline", "2027-02-30"], "--deadline '2027-02-30': not an ISO 8601 time"),
    (["--timezone", "Mars/Olympus"], "--timezone Mars/Olympus: not a time zone"),
    (["--deadline", "2027-03-01", "--timezone", "../../etc/passwd"], "not a time zone"),
], ids=["no-jobs", "jobs-word", "deadline-words", "no-such-day", "no-zone", "zone-path"])
def test_refused_options_in_one_line(tmp_path, options, said):
    roster, key = course_dir(tmp_path)
    proc = handouts(roster, "--key", key, "--out", tmp_path / "out", *options, timeout=20)
    assert proc.returncode == 2 and said in proc.stderr, proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and not (tmp_path / "out").exists()


def test_a_key_others_can_read_is_used_with_a_warning(tmp_path):
    roster, key = course_dir(tmp_path)
    os.chmod(key, 0o644)
    proc = handouts(roster, "--key", key, "--out", tmp_path / "out", "--check",
                    timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert "can be read by others" in proc.stderr and "chmod 600" in proc.stderr
    assert "would make: 2 learners' pairs" in proc.stdout
    assert "deadline: none" in proc.stdout
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("options, said", [
    (["--deadline", "2027-03-14T23:59", "--timezone", "America/New_York"],
     "deadline: 2027-03-14 23:59 (America/New_York, UTC-04:00), read as "
     "2027-03-14T23:59:00-04:00"),
    (["--deadline", "2027-12-01T12:00+01:00"], "read as 2027-12-01T12:00:00+01:00"),
])
def test_check_says_the_deadline_as_read(tmp_path, options, said):
    roster, key = course_dir(tmp_path)
    proc = handouts(roster, "--key", key, "--out", tmp_path / "out", "--check",
                    *options, timeout=20)
    assert proc.returncode == 0 and said in proc.stdout, proc.stdout + proc.stderr


@pytest.mark.parametrize("roster", ["/dev/zero", "fifo"])
def test_a_roster_that_is_not_a_file_is_refused_at_once(tmp_path, roster):
    _, key = course_dir(tmp_path)
    if roster == "fifo":
        roster = tmp_path / "fifo"
        os.mkfifo(roster)
    proc = handouts(roster, "--key", key, "--out", tmp_path / "out", timeout=20)
    assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1


# --- --force replaces only a set, --add only adds, --remove keeps a record ---

@pytest.fixture(scope="session")
def made_once(tmp_path_factory):
    """A set of two learners, made once: the run leaves nothing beside it."""
    def make(where):
        (where / "course").mkdir()
        roster, key = course_dir(where / "course")
        proc = handouts(roster, "--key", key, "--out", where / "set")
        assert proc.returncode == 0, proc.stderr
        assert sorted(os.listdir(where)) == ["course", "set"]
    return once(tmp_path_factory, "made", make) / "set"


@pytest.fixture
def made(made_once, tmp_path):
    """That set's copy in tmp_path/set, its roster and key in tmp_path/course."""
    (tmp_path / "course").mkdir()
    roster, key = course_dir(tmp_path / "course")
    return roster, key, copy_set(made_once, tmp_path / "set")


def test_force_refuses_a_folder_that_holds_anything_else(made, tmp_path):
    roster, key, out = made
    before = tree(out)
    (out / "notes.txt").write_text("mine")
    shutil.copy(key, out / "course.key")
    proc = handouts(roster, "--key", key, "--out", out, "--force")
    assert proc.returncode == 2
    assert "course.key, notes.txt" in proc.stderr
    assert tree(out) == dict(before, **{"notes.txt": b"mine", "course.key": KEY})


@pytest.mark.parametrize("rel", ["learners/a1/TASK.txt", "answers.csv", "learners/a1"])
def test_force_refuses_a_file_of_the_set_replaced_by_a_link(made, tmp_path, rel):
    """A link to the very same bytes elsewhere is not the set's own: --force
    would replace what the link leads to, which it did not make."""
    roster, key, out = made
    same = tmp_path / "elsewhere" / Path(rel).name
    same.parent.mkdir()
    shutil.move(out / rel, same)
    (out / rel).symlink_to(same)
    before = tree(out)
    proc = handouts(roster, "--key", key, "--out", out, "--force")
    assert proc.returncode == 2, proc.stdout
    assert "not the set's own: %s;" % rel in proc.stderr
    assert tree(out) == before and (out / rel).is_symlink()


def test_force_keeps_the_replaced_answer_key_and_the_server(made):
    roster, key, out = made
    first = (out / "answers.csv").read_bytes()
    (out / "server").mkdir()
    (out / "server/hand-ins.db").write_text("db")
    key.write_bytes(OTHER_KEY)
    roster.write_text(roster_of("b2", "c3"))
    proc = handouts(roster, "--key", key, "--out", out, "--force")
    assert proc.returncode == 0, proc.stderr
    assert ("1 learners kept, 1 added, 1 removed; 1 messages change; its answer "
            "key is kept as answers.1.csv") in proc.stdout
    assert (out / "answers.1.csv").read_bytes() == first
    assert (out / "answers.1.csv").stat().st_mode & 0o777 == 0o600
    assert (out / "server/hand-ins.db").read_text() == "db"
    assert ids_of(out) == ["b2", "c3"]
    assert sorted(p.name for p in out.parent.iterdir()) == ["course", "set"]


def test_force_waits_for_the_course_server(made):
    roster, key, out = made
    (out / "server").mkdir()
    with open(out / "server/lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        proc = handouts(roster, "--key", key, "--out", out, "--force")
    assert proc.returncode == 2 and "being served" in proc.stderr


def test_add_keeps_every_learner_byte_for_byte(made):
    roster, key, out = made
    before = tree(out / "learners")
    roster.write_text(roster_of("b2", "c3", "a1"))
    proc = handouts(roster, "--key", key, "--out", out, "--add")
    assert proc.returncode == 0, proc.stderr
    assert "2 learners kept, 1 added, 0 removed" in proc.stdout
    after = tree(out / "learners")
    assert {k: v for k, v in after.items() if not k.startswith("c3")} == before
    assert ids_of(out) == ["a1", "b2", "c3"]
    with open(out / "answers.csv", newline="") as f:
        assert len({r["message"] for r in csv.DictReader(f)}) == 3
    subprocess.run(["sha256sum", "--quiet", "-c", "MANIFEST"], cwd=out, check=True)


@pytest.mark.parametrize("option", ["--add", "--remove", "--reissue", "--force"])
def test_a_set_holding_a_link_is_refused_and_what_it_leads_to_untouched(made, tmp_path,
                                                                      option):
    """A learner's zip that is a link to a file of the instructor's (0600):
    refused in one line, the file neither linked into a set nor changed."""
    roster, key, out = made
    outside = tmp_path / "private.bin"
    outside.write_bytes((out / "learners/b2.zip").read_bytes())
    os.chmod(outside, 0o600)
    (out / "learners/b2.zip").unlink()
    (out / "learners/b2.zip").symlink_to(outside)
    roster.write_text(roster_of("a1", "b2", "c3"))
    before = tree(out)
    args = {"--add": [roster, "--key", key, "--add"], "--force": [roster, "--key", key, "--force"],
            "--remove": ["--remove", "a1"], "--reissue": ["--reissue", "a1", "--key", key]}
    proc = handouts(*args[option], "--out", out, timeout=60)
    assert proc.returncode == 2, proc.stdout
    assert "not the set's own: learners/b2.zip;" in proc.stderr
    assert len(proc.stderr.splitlines()) == 1
    assert tree(out) == before and (out / "learners/b2.zip").is_symlink()
    assert outside.stat().st_mode & 0o777 == 0o600 and outside.stat().st_nlink == 1


@pytest.mark.parametrize("make", [
    lambda lock, outside: lock.symlink_to(outside), lambda lock, outside: os.mkfifo(lock)],
    ids=["link", "fifo"])
def test_a_lock_that_is_no_file_is_refused(made, tmp_path, make):
    roster, key, out = made
    outside = tmp_path / "private.bin"
    outside.write_bytes(b"mine\n")
    os.chmod(outside, 0o600)
    (out / ".lock").unlink()
    make(out / ".lock", outside)
    proc = handouts(roster, "--key", key, "--out", out, "--add", timeout=30)
    assert proc.returncode == 2 and "is not the set's lock" in proc.stderr, proc.stderr
    assert len(proc.stderr.splitlines()) == 1
    assert outside.read_bytes() == b"mine\n" and outside.stat().st_mode & 0o777 == 0o600


def test_two_runs_at_once_on_one_set_lose_no_learner(made):
    """Two --add runs at once, each of a learner of its own: the second waits
    for the first's lock, saying so, then adds its learner to the set the
    first made; both succeed and the set holds every learner's files."""
    roster, key, out = made
    first, second = roster.parent / "first.csv", roster.parent / "second.csv"
    first.write_text(roster_of("a1", "b2", "c3"))
    second.write_text(roster_of("a1", "b2", "d4"))
    one = spawn([first, "--key", key, "--out", out, "--add"], pause="packing:3")
    try:
        two = tool_process("handouts", second, "--key", key, "--out", out, "--add",
                           status=None, timeout=240)
        rest, err = one.communicate(timeout=240)
    finally:
        one.kill()
    assert one.returncode == 0, err
    assert two.returncode == 0, two.stderr
    assert ids_of(out) == ["a1", "b2", "c3", "d4"]
    for ident in ("a1", "b2", "c3", "d4"):
        assert (out / "learners" / (ident + ".zip")).is_file()
    assert "waiting for the run that is changing %s" % out in two.stdout
    assert "kept, though not in this roster: c3" in two.stdout
    subprocess.run(["sha256sum", "--quiet", "-c", "MANIFEST"], cwd=out, check=True)
    assert sorted(p.name for p in out.parent.iterdir()) == ["course", "set"]


def test_remove_keeps_the_learners_record(made):
    roster, key, out = made
    proc = handouts("--remove", "a1", "--out", out)
    assert proc.returncode == 0, proc.stderr
    assert ids_of(out) == ["b2"] and ids_of(out, "removed.csv") == ["a1"]
    assert not (out / "learners/a1").exists() and not (out / "learners/a1.zip").exists()
    roster.write_text(roster_of("b2"))
    assert handouts(roster, "--key", key, "--out", out, "--add").returncode == 0


def test_reissue_gives_a_new_message_and_keeps_the_old(made):
    roster, key, out = made
    with open(out / "answers.csv", newline="") as f:
        before = {r["id"]: r for r in csv.DictReader(f)}
    kept = tree(out / "learners")
    proc = handouts("--reissue", "a1", "--key", key, "--out", out)
    assert proc.returncode == 0, proc.stderr
    with open(out / "answers.csv", newline="") as f:
        after = {r["id"]: r for r in csv.DictReader(f)}
    assert list(after) == ["a1", "b2"] and after["b2"] == before["b2"]
    assert after["a1"]["message"] not in (before["a1"]["message"], before["b2"]["message"])
    with open(out / "removed.csv", newline="") as f:
        assert list(csv.DictReader(f)) == [before["a1"]]
    now = tree(out / "learners")
    assert {k: v for k, v in now.items() if k.startswith("b2")} == \
        {k: v for k, v in kept.items() if k.startswith("b2")}
    assert now["a1/starchart"] != kept["a1/starchart"]


PRIVATE = ("answers.csv", "answers.1.csv", "learners.csv", "mailmerge.csv", "removed.csv")


@pytest.mark.parametrize("mask", [0o022, 0o077], ids=["umask-022", "umask-077"])
def test_every_private_file_is_the_owners_alone_whatever_the_umask(tmp_path, mask):
    """A set that has been made, replaced with another key (answers.1.csv)
    and had a learner removed (removed.csv): the instructor's files 0600,
    the rest as the umask lets everyone read them."""
    roster, key = course_dir(tmp_path)
    out = tmp_path / "set"
    assert handouts(roster, "--key", key, "--out", out, umask=mask).returncode == 0
    key.write_bytes(OTHER_KEY)
    for args in ([roster, "--key", key, "--out", out, "--force"], ["--remove", "a1", "--out", out]):
        proc = handouts(*args, umask=mask)
        assert proc.returncode == 0, proc.stderr
    modes = {p.name: p.stat().st_mode & 0o777 for p in out.iterdir() if p.is_file()}
    public = 0o644 & ~mask
    assert modes == {**dict.fromkeys(PRIVATE, 0o600), ".lock": 0o600, ".seal": 0o600,
                     "course.json": public,
                     "MANIFEST": public, "BUILDINFO": public}
    for path in (out / "learners").rglob("*"):
        want = 0o777 if path.is_dir() else 0o755 if path.name.startswith("starchart") \
            else 0o644
        assert path.stat().st_mode & 0o777 == want & ~mask, path


@pytest.mark.parametrize("change, said", [
    (lambda roster, key: key.write_bytes(OTHER_KEY), "not the key the set was made with"),
    (lambda roster, key: roster.write_text("name,id\nx,a1\n"), None),
    (lambda roster, key: roster.write_text("identifier,github_username,github_id,name\n"
                                           "a1,,,\n"), "the ids would not match"),
], ids=["other-key", "same-column", "other-column"])
def test_add_refuses_what_would_not_match(made, change, said):
    roster, key, out = made
    before = tree(out)
    change(roster, key)
    proc = handouts(roster, "--key", key, "--out", out, "--add")
    if said is None:
        assert proc.returncode == 0 and "nothing to change" in proc.stdout
    else:
        assert proc.returncode == 2 and said in proc.stderr, proc.stderr
    assert tree(out) == before


# --- signals at every stage, and what only SIGKILL can leave ---

def start(tmp_path, stage, out=None, learners=40):
    roster, key = course_dir(tmp_path, ["l%02d" % i for i in range(learners)])
    tmp = tmp_path / "tmp"
    tmp.mkdir(exist_ok=True)
    proc = spawn([roster, "--key", key, "--out", out or tmp_path / "out",
                  *(["--force"] if out else [])],
                 pause=None if stage == "building" else stage,
                 until="building" if stage == "building" else None,
                 env=dict(os.environ, TMPDIR=str(tmp), STARCHART_TEST_RUN=str(tmp_path)))
    time.sleep(0.3 if stage == "building" else 0.05)
    return proc


@pytest.mark.parametrize("stage, signals", [
    ("deriving", [signal.SIGINT]),
    ("building", [signal.SIGINT, signal.SIGINT]),
    ("building", [signal.SIGHUP]),
    ("packing", [signal.SIGTERM]),
    ("checking", [signal.SIGHUP]),
    ("checking", [signal.SIGINT] * 6),
], ids=["deriving-int", "building-int-twice", "building-hup", "packing-term",
        "checking-hup", "checking-int-many"])
def test_a_signal_at_any_stage_leaves_nothing(tmp_path, stage, signals):
    proc = start(tmp_path, stage)
    began = time.monotonic()
    for s in signals:
        proc.send_signal(s)
        time.sleep(0.1)
    _, err = proc.communicate(timeout=30)
    took = time.monotonic() - began
    assert proc.returncode == 128 + signals[0], err
    assert survivors(tmp_path) == []
    # Two seconds, and ten starts of the tool as the machine's load has them
    # now: a run that waits for its stage to finish takes ten times that.
    assert took < 3 + 10 * pace() + 0.1 * len(signals), took
    assert err.splitlines() == ["handouts: interrupted by %s; nothing was written"
                                % signals[0].name]
    assert sorted(os.listdir(tmp_path)) == ["key", "roster.csv", "tmp"]
    assert os.listdir(tmp_path / "tmp") == []
    assert learner_remnants() == []


def test_a_run_that_made_much_ends_at_once_and_its_remover_leaves_nothing(tmp_path):
    """What a large run had packed when it was interrupted (here 30,000
    files planted in its staging folder, some seconds' removing) does not
    hold it: it ends within a second, a process of its own said on its
    output removes the rest, and then nothing is left."""
    proc = start(tmp_path, "checking", learners=3)
    staging, = [p for p in tmp_path.iterdir() if p.name.startswith(".out.handouts-")]
    for i in range(3000):
        pair = staging / "planted" / ("l%04d" % i)
        pair.mkdir(parents=True)
        for n in range(10):
            (pair / str(n)).touch()
    began = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    took = time.monotonic() - began
    assert proc.returncode == 130 and took < 1 + pace(), (took, err)
    remover = re.search(r"being removed by a process of its own \(pid (\d+)\)", out)
    assert remover, out
    while (staging.exists() or Path("/proc", remover.group(1)).exists()) \
            and time.monotonic() - began < 30:
        time.sleep(0.05)
    assert sorted(os.listdir(tmp_path)) == ["key", "roster.csv", "tmp"]
    assert survivors(tmp_path) == []


def test_a_signal_leaves_an_earlier_set_untouched(made):
    roster, key, out = made
    before = tree(out)
    proc = start(out.parent / "course", "checking", out=out, learners=3)
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=30)
    assert proc.returncode == 143
    assert tree(out) == before
    assert sorted(p.name for p in out.parent.iterdir()) == ["course", "set"]


def test_what_sigkill_leaves_the_next_run_removes(tmp_path):
    with lock(KILLING, fcntl.LOCK_EX):
        proc = start(tmp_path, "checking", learners=3)
        proc.kill()
        proc.communicate(timeout=30)
        left = [p for p in tmp_path.iterdir() if p.name.startswith(".out.handouts-")]
        assert len(left) == 1 and left[0].stat().st_mode & 0o777 == 0o700
        proc = handouts(tmp_path / "roster.csv", "--key", tmp_path / "key",
                        "--out", tmp_path / "out")
    assert proc.returncode == 0, proc.stderr
    assert "which a run killed outright left" in proc.stdout
    assert not left[0].exists() and learner_remnants() == []


def test_a_folder_that_appears_meanwhile_is_never_replaced(tmp_path):
    roster, key = course_dir(tmp_path)
    proc = spawn([roster, "--key", key, "--out", tmp_path / "out"], pause="checking:2")
    (tmp_path / "out").mkdir()
    _, err = proc.communicate(timeout=120)
    assert proc.returncode != 0 and "appeared while this run was building" in err
    assert os.listdir(tmp_path / "out") == []
    assert sorted(os.listdir(tmp_path)) == ["key", "out", "roster.csv"]


# --- no space, no permission ---

@pytest.fixture
def small_disk(tmp_path):
    def mount(size):
        disk = tmp_path / "disk"
        disk.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs",
                        str(disk)], check=True)
        mounted.append(disk)
        return disk
    mounted = []
    yield mount
    for disk in mounted:
        subprocess.run(["umount", "-l", str(disk)], check=False)


@ROOT_ONLY
@pytest.mark.parametrize("check", [[], ["--check"]], ids=["run", "check"])
def test_too_little_space_is_refused_beforehand(tmp_path, small_disk, check):
    disk = small_disk("4M")
    roster, key = course_dir(tmp_path)
    proc = handouts(roster, "--key", key, "--out", disk / "out", *check)
    assert proc.returncode == 2
    assert proc.stderr.startswith("handouts: not enough space in %s" % disk)
    assert os.listdir(disk) == []


@ROOT_ONLY
def test_a_disk_that_fills_meanwhile_is_one_line(tmp_path, small_disk):
    disk = small_disk("24M")
    roster, key = course_dir(tmp_path, ["l%d" % i for i in range(6)])
    proc = spawn([roster, "--key", key, "--out", disk / "out"], pause="packing:2")
    with open(disk / "filler", "wb", buffering=0) as f:    # nothing left to flush
        try:
            while True:
                f.write(bytes(1 << 16))
        except OSError:
            pass
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 1
    assert err.splitlines()[-1].endswith("No space left on device; nothing was written")
    assert len(err.splitlines()) == 1
    assert os.listdir(disk) == ["filler"]
    assert learner_remnants() == []


@ROOT_ONLY
def test_a_read_only_folder_is_one_line(tmp_path):
    ro = tmp_path / "ro"
    ro.mkdir()
    roster, key = course_dir(tmp_path)
    subprocess.run(["mount", "--bind", str(ro), str(ro)], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(ro)], check=True)
        proc = handouts(roster, "--key", key, "--out", ro / "set")
    finally:
        subprocess.run(["umount", "-l", str(ro)], check=False)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [
        "handouts: %s: Read-only file system; nothing was written" % ro]


def readable_copy(top):
    """The clone's files as another user can read them, wherever the clone
    lives (under /root or a home of mode 0700): a copy in `top`, build/
    and all else root's, without the clone's own build/, .git and sets."""
    def ignore(folder, names):
        return ([n for n in names if n in (".git", "build", "dist", "handouts")]
                if Path(folder) == ROOT else [n for n in names if n == "__pycache__"])
    os.chmod(top, 0o755)
    clone = top / "clone"
    shutil.copytree(ROOT, clone, symlinks=True, ignore=ignore)
    (clone / "build").mkdir()
    return clone


@ROOT_ONLY
@pytest.mark.skipif(shutil.which("setpriv") is None, reason="needs setpriv")
def test_a_clone_the_user_cannot_write_is_one_line():
    """As nobody: the project's build/ is not theirs."""
    nobody = pwd.getpwnam("nobody")
    top = shared_folder("starchart-nobody-")
    try:
        clone = readable_copy(top)
        home = top / "home"
        home.mkdir()
        roster, key = course_dir(home)
        for p in (home, roster, key):
            os.chown(p, nobody.pw_uid, nobody.pw_gid)
        proc = subprocess.run(["setpriv", "--reuid", str(nobody.pw_uid), "--regid",
                               str(nobody.pw_gid), "--clear-groups", sys.executable,
                               str(clone / "tools/handouts"), str(roster), "--key", str(key),
                               "--out", str(home / "set")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, HOME=str(home),
                                       SOURCE_DATE_EPOCH="1700000000"), timeout=60)
        listing = sorted(os.listdir(home))
    finally:
        shutil.rmtree(top)
    assert proc.returncode == 1, proc.stderr
    (line,) = proc.stderr.splitlines()
    assert line.startswith("handouts: %s" % (clone / "build/handouts"))
    assert line.endswith(": Permission denied; nothing was written")
    assert listing == ["key", "roster.csv"]


# --- the live checks hold the set to its answer key ---

def swapped_tables(monkeypatch):
    from course.sets import message
    header = message.header
    monkeypatch.setattr(message, "header",
                        lambda table: header([table[1], table[0], *table[2:]]))


def wrong_sums(monkeypatch):
    from course.builds import running
    row = running.answer_row
    monkeypatch.setattr(running, "answer_row",
                        lambda ident, message, *sums: row(ident, message,
                                                          *[s[::-1] for s in sums]))


@pytest.mark.parametrize("fault, said", [
    (swapped_tables, ["a1: starchart: message is", "a1: starchart.exe: message is"]),
    (wrong_sums, ["a1: starchart: not the file the answer key lists",
                  "b2: starchart.exe: not the file the answer key lists"]),
], ids=["tables-behind-the-key's-back", "checksums"])
def test_a_pair_that_disagrees_with_the_key_fails_the_run(tmp_path, monkeypatch,
                                                          capsys, fault, said):
    from course import frontend
    from course.builds import handouts as tool
    roster, key = course_dir(tmp_path)
    fault(monkeypatch)
    mask = os.umask(0o022)
    try:
        status = frontend.call(tool.tool, tool.main, [str(roster), "--key", str(key),
                                                      "--out", str(tmp_path / "out")])
    finally:
        os.umask(mask)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        for s in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_DFL)
    err = capsys.readouterr().err
    assert status == 1
    assert "the live checks disagree with the answer key" in err
    for line in said:
        assert line in err
    assert sorted(os.listdir(tmp_path)) == ["key", "roster.csv"]


def test_check_says_every_problem_at_once(tmp_path):
    (tmp_path / "roster.csv").write_text("Name,Mail\nAda,ada@x\n")
    (tmp_path / "key").write_bytes(bytes(31))
    (tmp_path / "out").mkdir()
    proc = handouts(tmp_path / "roster.csv", "--key", tmp_path / "key",
                    "--out", tmp_path / "out", "--check", timeout=20)
    assert proc.returncode == 2
    for said in ("exists; --force replaces it", "is not a course key", "--id-column"):
        assert said in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["key", "out", "roster.csv"]


@pytest.mark.parametrize("buffered", [True, False])
@pytest.mark.parametrize("tool", ["handouts", "reveal", "grade"])
def test_help_into_a_full_disk_is_one_line(tool, buffered):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if not buffered:
        env["PYTHONUNBUFFERED"] = "1"
    with open("/dev/full", "w") as full:
        proc = tool_process(tool, "--help", status=None, stdout=full, timeout=20, env=env)
    assert proc.returncode == 1
    assert len(proc.stderr.splitlines()) == 1 and "No space left" in proc.stderr


@pytest.mark.parametrize("left", ["interrupted", "done"])
def test_wine_is_killed_at_once_when_a_run_is_interrupted(monkeypatch, left):
    """An interrupted run's checks leave Wine's session by the interrupt, so
    that its processes are killed at once rather than asked to end (which
    takes most of a second); a run that is done asks them."""
    import threading
    from types import SimpleNamespace
    from course.builds import checking
    from course.errors import Interrupted
    from probe import wine
    ended = []
    monkeypatch.setattr(wine, "start", lambda: None)
    monkeypatch.setattr(wine, "stop", lambda at_once=False: ended.append(at_once))
    checks = checking.Checks(1, 1, 1, SimpleNamespace(step=lambda: None),
                             threading.Event())
    checks.stack.enter_context(wine.session())
    if left == "interrupted":
        try:
            raise Interrupted(signal.SIGINT)
        except Interrupted as e:
            checks.__exit__(type(e), e, e.__traceback__)
    else:
        checks.__exit__(None, None, None)
    assert ended == [left == "interrupted"]
