"""What a handout needs: reproducible bytes, checksums, clean memory."""

import os
import subprocess
import time

import pytest

from harness import DIST, GOLDEN, LINUX, ROOT
from harness.binfile import elf_symbols

GOLDEN = GOLDEN[LINUX]


def tracked_files():
    out = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                         stdout=subprocess.PIPE).stdout
    return [name for name in out.decode().split("\0") if name]


def build_copy(where):
    """A clean build of this tree's tracked files in another directory."""
    for name in tracked_files():
        dst = where / name
        dst.parent.mkdir(parents=True, exist_ok=True)
        dst.write_bytes((ROOT / name).read_bytes())
        dst.chmod((ROOT / name).stat().st_mode)
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MAKELEVEL")}
    # The copy is no git checkout: give it the date make gave this build.
    env.setdefault("SOURCE_DATE_EPOCH", subprocess.run(
        ["git", "log", "-1", "--format=%ct"], cwd=ROOT, check=True,
        stdout=subprocess.PIPE, text=True).stdout.strip())
    subprocess.run(["make", "-C", str(where), "all"], env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=600)
    return where / "dist"


def test_two_builds_in_other_directories_are_identical(tmp_path):
    first = build_copy(tmp_path / "a")
    time.sleep(1.1)             # a later second, for anything that stamps one
    second = build_copy(tmp_path / "second-build" / "of-the-same-tree")
    for name in ("starchart", "starchart.exe", "SHA256SUMS"):
        assert (first / name).read_bytes() == (second / name).read_bytes(), name
        assert (first / name).read_bytes() == (DIST / name).read_bytes(), name


def test_checksums_cover_both_deliverables():
    listed = (DIST / "SHA256SUMS").read_text().split()[1::2]
    assert sorted(listed) == ["starchart", "starchart.exe"]
    subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=DIST,
                   check=True)


def test_memcheck_is_clean():
    proc = subprocess.run(
        ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
         "--errors-for-leak-kinds=all", str(LINUX)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
        check=False)
    assert proc.stderr == b""
    assert (proc.returncode, proc.stdout) == (0, GOLDEN)


@pytest.fixture(scope="module")
def host_build(tmp_path_factory):
    """The same source for the 64-bit host, under ASan and UBSan."""
    exe = tmp_path_factory.mktemp("host") / "starchart"
    subprocess.run(["g++", "-std=c++17", "-O1", "-g", "-Wall", "-Wextra",
                    "-Werror", "-fno-exceptions", "-fno-rtti",
                    "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
                    "-fno-omit-frame-pointer", "-o", str(exe),
                    str(ROOT / "src/starchart.cpp")], check=True, timeout=300)
    return exe


def test_host_build_under_sanitizers_prints_the_same_report(host_build):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:halt_on_error=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    proc = subprocess.run([str(host_build)], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120, check=False)
    assert proc.stderr == b""
    assert (proc.returncode, proc.stdout) == (0, GOLDEN)


def test_host_layout_follows_the_wider_record(host_build):
    syms = elf_symbols(host_build)
    record = 4 * 8 + 2 * 4
    assert syms["starbase"]["size"] == 5 * record
    assert syms["sc"]["size"] == record + 16 + 21
    assert syms["sc"]["value"] == syms["starbase"]["value"] + 5 * record
