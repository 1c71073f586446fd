"""The learners' builds: each learner's table read and made into an
object, each pair linked, and what a run does when a table, an object, a
link or a debugger fails: it fails, says so in a line or a log's tail, and
writes nothing."""

import os
import stat

import pytest

from course.builds import checking, linking

from course.sets import message
from probe import wine, winedbg
from support.keys import KEY
from support.sets import course_dir, in_process, once, tree
from support.tools import tool_process

IDS = ["s%d" % i for i in range(5)]
WORDS = message.Words(*message.load_words())


def table(ident="s0"):
    return message.derive(KEY, ident, WORDS)[1]


# --- a table and its bytes ---

def test_a_table_reads_back_as_the_program_holds_it():
    t = table()
    assert linking.table_bytes(message.header(t)) == bytes(
        b for k in t for b in ((0xff, 0) if k is None else k))
    # dist/'s, commented as a person writes it
    dist = linking.table_bytes((linking.KEY / linking.HEADER).read_text())
    assert len(dist) == 2 * message.LENGTH and dist.count(0xff) == message.WORDS - 1


def drop(t):
    return t[:-1]


def extra(t):
    return t + [t[0]]


def letter(t, new):
    """t with its first letter's place changed to new(place)."""
    n = next(n for n, k in enumerate(t) if k is not None)
    return t[:n] + [new(t[n])] + t[n + 1:]


def underscore(t):
    return letter(t, lambda k: None)


def entry_5(t):
    return letter(t, lambda k: (5, 0))


def beyond_name(t):
    return letter(t, lambda k: (k[0], len(message.NAMES[k[0]])))


@pytest.mark.parametrize("fault", [drop, extra, underscore, entry_5, beyond_name])
def test_what_is_not_a_table_of_the_message_is_refused(fault):
    with pytest.raises(ValueError):
        linking.table_bytes(message.header(fault(table())))


@pytest.mark.parametrize("text", ["", "\t{ 1, 2 }, junk\n", "\t{ -1, 0 },\n" * 20])
def test_text_that_is_no_table_is_refused(text):
    with pytest.raises(ValueError):
        linking.table_bytes(text)


# --- a run whose build or checks fail writes nothing ---

def run(tmp_path, *extra):
    roster, key = course_dir(tmp_path, IDS)
    status, err = in_process(roster, "--key", key,
                             "--out", tmp_path / "out", *extra)
    assert sorted(p for p in os.listdir(tmp_path) if p != "bin") == ["key", "roster.csv"]
    return status, err


def test_an_object_that_is_not_the_compilers_fails_the_build(tmp_path, monkeypatch):
    """A compile of the table that differs from the tree's in more than
    the table (its data in a section of its own here): no learner's object
    is made by patching."""
    compile_command = linking.Platform.compile_command
    monkeypatch.setattr(linking.Platform, "compile_command",
                        lambda self, folder: compile_command(self, folder)[:1]
                        + ["-fdata-sections"] + compile_command(self, folder)[1:])
    status, err = run(tmp_path)
    assert status == 1
    assert "differs from dist/'s in more than the table's bytes" in err
    assert "nothing was written" in err


def test_a_link_that_fails_fails_the_run_with_its_log(tmp_path, monkeypatch):
    """The second learner's object is broken: the linker says so, at the
    end of the log the run names."""
    table_object = linking.Platform.table_object
    second = message.derive_all(KEY, IDS)[IDS[1]][1]
    second = linking.table_bytes(message.header(second))

    def broken(self, t):
        return b"not an object" if t == second else table_object(self, t)

    monkeypatch.setattr(linking.Platform, "table_object", broken)
    status, err = run(tmp_path)
    assert status == 1
    assert "the build failed" in err and "the last lines of its log" in err
    assert "file format not recognized" in err
    assert "nothing was written" in err


def makers_of(proc):
    """The makers a run started: the processes among its children whose
    program serves as a maker (course.makers.serve)."""
    import psutil
    found = []
    for child in psutil.Process(proc.pid).children(recursive=True):
        try:
            if any("makers.serve" in arg for arg in child.cmdline()):
                found.append(child)
        except psutil.NoSuchProcess:        # a child that ended meanwhile
            pass
    return found


def test_a_maker_that_dies_fails_the_run_in_a_line(tmp_path):
    """Between two batches one of the run's makers is killed: the next
    batch's pairs cannot all be made, and the run says so, writes nothing
    and leaves nothing running.  (A batch of 6 is worth two makers, not
    the 8 --jobs allows: one for every four pairs.)"""
    import signal
    from support.sets import spawn, survivors
    roster, key = course_dir(tmp_path, ["m%02d" % i for i in range(12)])
    proc = spawn([roster, "--key", key, "--out", tmp_path / "out", "--batch", "6",
                  "--jobs", "8"],
                 pause="batch:5",
                 env=dict(os.environ, STARCHART_TEST_RUN=str(tmp_path)))
    try:
        makers = makers_of(proc)
        assert len(makers) == 2, makers
        os.kill(makers[0].pid, signal.SIGKILL)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 1, err
    assert err.splitlines() == [
        "handouts: the build failed: a maker of the pairs ended (status -9)",
        "handouts: nothing was written"], err
    assert sorted(os.listdir(tmp_path)) == ["key", "roster.csv"]
    assert survivors(tmp_path) == []


def fake(bin_dir, name, after, given=None):
    """`name` on PATH: the real one for its first `after` calls (those
    with the argument `given` counted, others let through), and then a
    debugger that fails at once."""
    bin_dir.mkdir(exist_ok=True)
    count = bin_dir / (name + ".calls")
    script = bin_dir / name
    script.write_text("#!/bin/sh\n"
                      + ('case " $* " in *" %s "*) ;; *) exec /usr/bin/%s "$@";; esac\n'
                         % (given, name) if given else "")
                      + "n=$(cat '%s' 2>/dev/null || echo 0)\n"
                      "echo $((n + 1)) >'%s'\n"
                      "[ \"$n\" -lt %d ] && exec /usr/bin/%s \"$@\"\n"
                      "echo '%s: cannot start the program' >&2\n"
                      "exit 1\n" % (count, count, after, name, name))
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return bin_dir


@pytest.mark.parametrize("debugger, after, failed", [
    # the second batch's one gdb: that batch's learners
    ("gdb", 1, IDS[3:]),
    # every winedbg, from the first of the sample on
    ("winedbg", 0, [IDS[i] for i in checking.sample(len(IDS))]),
], ids=["gdb-over-the-second-batch", "winedbg-over-the-sample"])
def test_a_debugger_failing_over_a_batch_fails_the_run(tmp_path, monkeypatch,
                                                       debugger, after, failed):
    """Checked in batches of three: nothing passes for a pair whose
    debugger failed, and nothing is written."""
    # winedbg is started by wine, with its path on the C: drive
    bin_dir = fake(tmp_path / "bin", *{"gdb": ("gdb", after),
                                       "winedbg": ("wine", after, winedbg.WINEDBG)}[debugger])
    monkeypatch.setenv("PATH", "%s:%s" % (bin_dir, os.environ["PATH"]))
    status, err = run(tmp_path, "--batch", "3")
    assert status == 1, err
    assert "the live checks disagree with the answer key" in err
    program = "starchart.exe" if debugger == "winedbg" else "starchart"
    named = {line.split()[1].rstrip(":") for line in err.splitlines()
             if ": %s: the debugger failed" % program in line}
    if debugger == "gdb":
        assert named == set(failed)
    else:
        # The run stops at the first batch whose checks failed: Windows
        # files not yet checked by then are never named, however loaded
        # the machine, but none is named that did not fail.
        assert named and named <= set(failed), err
    assert "nothing was written" in err


# --- a clone anywhere ---

def test_a_clone_whose_path_holds_a_space_and_a_letter_of_its_own(tmp_path):
    """The build's commands, as ninja lists them, quote such a path: they
    are read back, and the learners linked, as anywhere else."""
    import shutil
    import subprocess
    import sys
    from probe import ROOT
    from support.sets import dist_epoch
    clone = tmp_path / "a clone ü" / "starchart"
    shutil.copytree(ROOT, clone, symlinks=True, ignore=lambda folder, names: [
        n for n in names if n in (".git", "__pycache__") or folder == str(ROOT)
        and n in ("build", "dist")])
    roster, key = course_dir(tmp_path, IDS[:2])
    env = dict(os.environ, SOURCE_DATE_EPOCH=dist_epoch(),
               STARCHART_WINEPREFIX=str(wine.prefix()))
    proc = subprocess.run([sys.executable, str(clone / "tools/handouts"), str(roster),
                           "--key", str(key), "--out", str(tmp_path / "out")],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    assert '-I"%s"' % (clone / "src/key") in (
        clone / "build/handouts/tree-1/build.log").read_text()
    # the same bytes as this clone's, wherever the clone is
    tool_process("handouts", roster, "--key", key, "--out", tmp_path / "here",
                 env=env, stdout=subprocess.DEVNULL, timeout=240)
    for ident in IDS[:2]:
        for program in ("starchart", "starchart.exe"):
            assert (tmp_path / "out/learners" / ident / program).read_bytes() == \
                (tmp_path / "here/learners" / ident / program).read_bytes()


def watching(monkeypatch):
    """What builds.prove found of each platform: (preset, linked by ld)."""
    from course.builds import builds
    seen, prove = [], builds.prove

    def watched(platform, *rest):
        prove(platform, *rest)
        seen.append((platform.preset, platform.by_ld))

    monkeypatch.setattr(builds, "prove", watched)
    return seen


@pytest.fixture(scope="session")
def usual(tmp_path_factory):
    """Two learners' pairs as a run links them: by the linker alone, the
    first learner's program being the driver's."""
    def make(where):
        with pytest.MonkeyPatch.context() as monkeypatch:
            seen = watching(monkeypatch)
            roster, key = course_dir(where, IDS[:2])
            assert in_process(roster, "--key", key, "--out", where / "usual")[0] == 0
        assert dict(seen) == {"linux": True, "windows": True}
    return once(tmp_path_factory, "usual-links", make) / "usual"


@pytest.mark.parametrize("option", [
    {"linux": "--build-id=none", "windows": "--disable-reloc-section"},
    {"linux": "--no-such-option", "windows": "--no-such-option"},
], ids=["other-bytes", "fails"])
def test_a_linker_that_differs_from_its_driver_is_not_used(tmp_path, monkeypatch, usual,
                                                           option):
    """The linker alone links a batch only when its first learner's
    program is the driver's, byte for byte: here one of its options is
    changed, and the driver links every learner, to the usual bytes."""
    seen = watching(monkeypatch)
    roster, key = course_dir(tmp_path, IDS[:2])
    read_linker = linking.Platform.read_linker

    def other(self, ld, listing):
        read_linker(self, ld, listing)
        self.ld.append(option[self.preset])

    monkeypatch.setattr(linking.Platform, "read_linker", other)
    status, err = in_process(roster, "--key", key,
                             "--out", tmp_path / "out")
    assert status == 0, err
    assert dict(seen) == {"linux": False, "windows": False}
    assert tree(tmp_path / "out" / "learners") == tree(usual / "learners")
