"""tools/setup against stand-ins for dpkg, apt-get and sudo that log what
they are asked: i386 is added before anything needs it, apt-get update
runs after it, and once is enough otherwise."""

import shutil
import subprocess

import pytest

from probe import ROOT

# The stand-ins keep a machine's state in $STATE: the foreign
# architectures, the packages installed, and a log of what changed them,
# "sudo " first when sudo ran it.
FAKES = {
    "dpkg": r'''
case $1 in
--print-architecture) echo amd64 ;;
--print-foreign-architectures) cat "$STATE/arch" 2>/dev/null ;;
--add-architecture) echo "${SUDO_UID:+sudo }dpkg $*" >>"$STATE/log"
	echo "$2" >>"$STATE/arch" ;;
esac''',
    "dpkg-query": r'''
shift 2
for p; do
	grep -qx "$p" "$STATE/installed" 2>/dev/null || continue
	case $p in *:*) echo "$p ii " ;; *) echo "$p:amd64 ii " ;; esac
done
''',
    "apt-get": r'''
echo "${SUDO_UID:+sudo }apt-get $*" >>"$STATE/log"
[ "$1" = install ] || exit 0
shift 3
for p; do
	case $p in *:i386) grep -qx i386 "$STATE/arch" 2>/dev/null ||
	    { echo "E: Unable to locate package $p"; exit 100; } ;; esac
done
printf '%s\n' "$@" >>"$STATE/installed"
echo "0 upgraded, $# newly installed, 0 to remove and 0 not upgraded."''',
    "sudo": 'SUDO_UID=$(id -u) exec env "$@"',
    "id": 'echo "$UID_OF_USER"',
}


@pytest.fixture
def machine(tmp_path):
    """A copy of tools/setup and a PATH of stand-ins: run(uid, *stages)
    gives (status, log lines)."""
    tree = tmp_path / "tree"
    (tree / "tools").mkdir(parents=True)
    shutil.copy2(ROOT / "tools/setup", tree / "tools/setup")
    bin_dir, state = tmp_path / "bin", tmp_path / "state"
    bin_dir.mkdir()
    state.mkdir()
    for name, body in FAKES.items():
        (bin_dir / name).write_text("#!/bin/sh\n%s\n" % body)
        (bin_dir / name).chmod(0o755)
    for tool in ("sh", "awk", "grep", "sed", "tail", "mkdir", "cat", "env", "date"):
        (bin_dir / tool).symlink_to(shutil.which(tool))

    def run(uid, *stages, arch=""):
        (state / "arch").write_text(arch)
        proc = subprocess.run([str(tree / "tools/setup"), *stages],
                              env={"PATH": str(bin_dir), "STATE": str(state),
                                   "UID_OF_USER": str(uid)},
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=20)
        assert proc.stderr == ""
        return proc.returncode, (state / "log").read_text().splitlines()
    return run


ADD = "dpkg --add-architecture i386"
UPDATE = "apt-get update -q"


def install(*packages):
    return "apt-get install -y -q " + " ".join(packages)


BUILD = install("cmake", "ninja-build", "g++", "g++-multilib", "g++-mingw-w64-i686-win32", "python3")
BUILD_AFTER_GRADE = install("cmake", "ninja-build", "g++", "g++-multilib", "g++-mingw-w64-i686-win32")
WINE = install("wine", "wine32:i386")
GRADE = install("python3", "python3-openpyxl", "tzdata")


@pytest.mark.parametrize("stages, arch, calls", [
    (["build"], "", [UPDATE, BUILD]),
    (["wine"], "", [ADD, UPDATE, WINE]),
    (["build", "wine"], "", [UPDATE, BUILD, ADD, UPDATE, WINE]),
    (["build", "wine"], "i386\n", [UPDATE, BUILD, WINE]),
    (["wine", "grade"], "", [ADD, UPDATE, WINE, GRADE]),
    (["grade", "wine", "build"], "", [UPDATE, GRADE, ADD, UPDATE, WINE, BUILD_AFTER_GRADE]),
], ids=["build", "wine", "build then wine", "i386 there already",
        "wine then grade", "grade, wine, build"])
@pytest.mark.parametrize("uid", [0, 1000], ids=["root", "sudo"])
def test_update_follows_the_i386_architecture(machine, stages, arch, calls, uid):
    status, log = machine(uid, *stages, arch=arch)
    assert status == 0
    assert log == ["sudo " + c if uid else c for c in calls]


def test_nothing_missing_changes_nothing(machine):
    machine(0, "wine", "grade")
    status, log = machine(1000, "grade", "wine", arch="i386\n")
    assert status == 0
    assert log == [ADD, UPDATE, WINE, GRADE]


@pytest.mark.parametrize("stage", ["handouts", "grade", "serve", "test"])
def test_a_stage_that_reads_workbooks_installs_their_reader(machine, stage):
    """An .xlsx roster, hand-in form or gradebook needs openpyxl in
    every stage whose tools read one."""
    status, log = machine(0, stage, arch="i386\n")
    assert status == 0
    assert any(c.startswith("apt-get install") and " python3-openpyxl" in c for c in log), log
