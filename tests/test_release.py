"""What a handout needs: reproducible bytes, checksums, clean memory."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pefile
import pytest

from probe import DIST, GOLDEN, LINUX, ROOT
from probe.binfile import elf_symbols
from support.sets import dist_epoch
from support.tools import tool_process

GOLDEN = GOLDEN[LINUX]


HAS_GIT = shutil.which("git") is not None and subprocess.run(
    ["git", "rev-parse", "--show-toplevel"], cwd=ROOT, stdout=subprocess.PIPE,
    stderr=subprocess.DEVNULL, text=True).stdout.strip() == str(ROOT)
needs_git = pytest.mark.skipif(not HAS_GIT, reason="needs git and a git checkout")
HANDOUTS = ("starchart", "starchart.exe", "SHA256SUMS")
EPOCH = dist_epoch()      # the date make gave dist/


def source_copy(where):
    """This tree's sources, as they stand, without git or build outputs."""
    shutil.copytree(ROOT, where, symlinks=True, ignore=shutil.ignore_patterns(
        ".git", "build", "dist", "handouts", "__pycache__"))
    return where


@pytest.fixture
def no_git_path():
    """A PATH of everything on this one but git.  It lies in /tmp, not in
    tmp_path: CMake's Makefiles cannot run a make whose path has a space,
    as a TMPDIR of the user's may."""
    bin_dir = Path(tempfile.mkdtemp(prefix="bin-without-git-", dir="/tmp"))
    for d in os.environ["PATH"].split(os.pathsep):
        for tool in Path(d).glob("*") if os.path.isdir(d) else ():
            link = bin_dir / tool.name
            if tool.name != "git" and not os.path.lexists(link):
                link.symlink_to(tool)
    yield str(bin_dir)
    shutil.rmtree(bin_dir)


def make(where, **env):
    """make all in `where`: (status, stderr); the date only as given."""
    base = {k: v for k, v in os.environ.items()
            if k not in ("MAKEFLAGS", "MAKELEVEL", "SOURCE_DATE_EPOCH")}
    proc = subprocess.run(["make", "-C", str(where), "all"], env={**base, **env},
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True, timeout=180)
    return proc.returncode, proc.stderr


def test_two_builds_in_other_directories_are_identical(tmp_path):
    first = source_copy(tmp_path / "a")
    assert make(first, SOURCE_DATE_EPOCH=EPOCH)[0] == 0
    time.sleep(1.1)             # a later second, for anything that stamps one
    second = source_copy(tmp_path / "second build" / "of the same tree")
    assert make(second, SOURCE_DATE_EPOCH=EPOCH)[0] == 0
    for name in HANDOUTS:
        assert (first / "dist" / name).read_bytes() == \
            (second / "dist" / name).read_bytes() == (DIST / name).read_bytes(), name


def test_a_build_that_fails_shows_the_end_of_its_log(tmp_path):
    tree = source_copy(tmp_path / "broken")
    source = tree / "src/starchart.cpp"
    source.write_text(source.read_text() + "\nint broken(void) { return nothing; }\n")
    status, err = make(tree, SOURCE_DATE_EPOCH=EPOCH)
    assert status != 0
    assert "make: the linux build failed; the last lines of its log, build/linux.log:" in err
    assert "nothing" in err and "nothing" in (tree / "build/linux.log").read_text()


@needs_git
def test_export_carries_the_commit_date(tmp_path, no_git_path):
    """git archive fills in the date, so an export builds without git what
    a checkout of the commit builds."""
    date = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT,
                          stdout=subprocess.PIPE, text=True, check=True).stdout
    trees = []
    for name in ("export", "export given the date"):
        tree = tmp_path / name
        tree.mkdir()
        archive = subprocess.run(["git", "archive", "HEAD"], cwd=ROOT,
                                 stdout=subprocess.PIPE, check=True).stdout
        subprocess.run(["tar", "-x", "-C", str(tree)], input=archive, check=True)
        trees.append(tree)
    assert make(trees[0], PATH=no_git_path)[0] == 0
    assert make(trees[1], SOURCE_DATE_EPOCH=date.strip())[0] == 0
    for name in HANDOUTS:
        assert (trees[0] / "dist" / name).read_bytes() == \
            (trees[1] / "dist" / name).read_bytes(), name
    stamp = pefile.PE(str(trees[0] / "dist/starchart.exe")).FILE_HEADER.TimeDateStamp
    assert stamp == int(date)


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
@pytest.mark.parametrize("committed", [False, True], ids=["untracked", "committed"])
def test_export_inside_another_repository_keeps_its_own_date(tmp_path, committed):
    """An export unpacked in a folder of another git repository, with a
    commit of another date: the date is the export's, never the other's."""
    outer, date, other = tmp_path / "outer", "1700000000\n", "1000000000"
    subprocess.run(["git", "init", "-q", str(outer)], check=True)
    # this tree as it stands, exported: .source-date as git archive fills it
    tree = source_copy(outer / "vendor" / "starchart")
    (tree / ".source-date").write_text(date)
    git = ["git", "-C", str(outer), "-c", "user.name=Other", "-c",
           "user.email=other@example.org"]
    if committed:
        subprocess.run(git + ["add", "."], check=True)
    subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", "other"], check=True,
                   env=dict(os.environ, GIT_AUTHOR_DATE="@%s +0000" % other,
                            GIT_COMMITTER_DATE="@%s +0000" % other))
    proc = subprocess.run([str(tree / "tools/source-date")], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, date, "")


def not_an_export(tmp_path, no_git_path):
    return {"PATH": no_git_path}, source_copy(tmp_path / "tree")


def clone_of_another_user(tmp_path, no_git_path):
    tree = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", str(ROOT), str(tree)], check=True)
    subprocess.run(["chown", "-R", "nobody", str(tree)], check=True)
    return {}, tree


@pytest.mark.parametrize("tree", [
    not_an_export,
    pytest.param(clone_of_another_user, marks=[needs_git, pytest.mark.skipif(
        os.geteuid() != 0, reason="needs root to give a clone away")]),
], ids=["no-git-no-export", "dubious-ownership"])
def test_build_without_a_date_stops_and_says_so(tmp_path, no_git_path, tree):
    env, where = tree(tmp_path, no_git_path)
    status, stderr = make(where, **env)
    assert status != 0
    assert "SOURCE_DATE_EPOCH" in stderr
    assert not (where / "dist").exists()


def test_checksums_cover_both_deliverables():
    listed = (DIST / "SHA256SUMS").read_text().split()[1::2]
    assert sorted(listed) == ["starchart", "starchart.exe"]
    subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=DIST,
                   check=True)


def test_memcheck_is_clean():
    proc = subprocess.run(
        ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
         "--errors-for-leak-kinds=all", str(LINUX)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
        check=False)
    assert proc.stderr == b""
    assert (proc.returncode, proc.stdout) == (0, GOLDEN)


@pytest.fixture(scope="module")
def host_build(tmp_path_factory):
    """The same source for the 64-bit host, under ASan and UBSan: the
    table alone, then the program linked with it."""
    exe = tmp_path_factory.mktemp("host") / "starchart"
    table = exe.with_name("table.o")
    flags = ["g++", "-std=c++17", "-O1", "-g", "-Wall", "-Wextra", "-Werror",
             "-fno-exceptions", "-fno-rtti", "-fsanitize=address,undefined",
             "-fno-sanitize-recover=all", "-fno-omit-frame-pointer"]
    source = str(ROOT / "src/starchart.cpp")
    for cmd in (["-DSTARCHART_TABLE", "-I", str(ROOT / "src/key"), "-c", "-o", str(table),
                 source], ["-o", str(exe), source, str(table)]):
        subprocess.run(flags + cmd, check=True, timeout=120)
    return exe


def test_host_build_under_sanitizers_prints_the_same_report(host_build):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:halt_on_error=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    proc = subprocess.run([str(host_build)], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30, check=False)
    assert proc.stderr == b""
    assert (proc.returncode, proc.stdout) == (0, GOLDEN)


def test_host_layout_follows_the_wider_record(host_build):
    syms = elf_symbols(host_build)
    record = 4 * 8 + 2 * 4
    assert syms["starbase"]["size"] == 5 * record
    assert syms["sc"]["size"] == record + 16 + 21
    assert syms["sc"]["value"] == syms["starbase"]["value"] + 5 * record


def test_a_learners_pair_is_what_a_fresh_build_of_its_table_gives(tmp_path):
    """tools/handouts links each learner's table object with the program
    compiled once; a tree configured afresh for that learner's table alone
    (-DSTARCHART_KEY, as make configures dist/'s) gives the same bytes."""
    from course.sets import message
    from support.sets import course_dir
    ids = ("a1", "b2")
    roster, key = course_dir(tmp_path, ids)
    env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH)
    proc = tool_process("handouts", roster, "--key", key, "--out", tmp_path / "out",
                        status=None, env=env, timeout=240)
    assert proc.returncode == 0, proc.stderr
    tables = message.derive_all(key.read_bytes(), ids)
    for ident in ids:
        folder = tmp_path / "key of" / ident
        folder.mkdir(parents=True)
        (folder / "message_key.h").write_text(message.header(tables[ident][1]))
        for preset, program in (("linux", "starchart"), ("windows", "starchart.exe")):
            tree = tmp_path / "fresh" / preset
            for cmd in (["cmake", "--preset", preset, "-B", str(tree),
                         "-DSTARCHART_KEY=%s" % folder], ["cmake", "--build", str(tree)]):
                subprocess.run(cmd, cwd=ROOT, env=env, stdout=subprocess.DEVNULL,
                               check=True, timeout=180)
            assert (tree / program).read_bytes() == \
                (tmp_path / "out/learners" / ident / program).read_bytes(), (ident, program)


def test_the_program_object_never_depends_on_the_table(tmp_path):
    """The one source is compiled twice, as the program and as the table
    alone: the program's compile neither names the key folder nor reads
    its header, so another key folder compiles the table again, and only
    the table."""
    from course.builds import linking
    tree = tmp_path / "tree"
    env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH)

    def run(*cmd):
        return subprocess.run(cmd, cwd=ROOT, env=env, stdout=subprocess.PIPE, text=True,
                              check=True, timeout=180).stdout

    run("cmake", "--preset", "linux", "-G", "Ninja", "-B", str(tree))
    run("cmake", "--build", str(tree))
    compiles = {linking.TABLE in w: w[w.index("-o") + 1] for w in map(
        linking.argv, run("ninja", "-C", str(tree), "-t", "commands", "starchart").splitlines())
        if "-c" in w}
    assert len(compiles) == 2
    program, table = compiles[False], compiles[True]
    for obj, reads in ((program, False), (table, True)):
        deps = run("ninja", "-C", str(tree), "-t", "deps", obj)
        assert (str(linking.KEY / linking.HEADER) in deps) == reads, obj
    other = tmp_path / "another key"
    other.mkdir()
    shutil.copy(linking.KEY / linking.HEADER, other)
    run("cmake", "-B", str(tree), "-DSTARCHART_KEY=%s" % other)
    rebuilt = run("ninja", "-C", str(tree), "-n", "starchart")
    assert table in rebuilt and program not in rebuilt
