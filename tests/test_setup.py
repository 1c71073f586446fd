"""tools/setup against stand-ins for dpkg, apt-get and sudo that log what
they are asked: i386 is added before anything needs it, apt-get update
runs after it, and once is enough otherwise; each tool runs its own stages
of it before it imports what they install."""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from probe import LINUX, ROOT
from support.keys import key_file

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
[ -z "${SLOW-}" ] || sleep "$SLOW"
[ "$1" = install ] || exit 0
shift 3
for p; do
	case $p in *:i386) grep -qx i386 "$STATE/arch" 2>/dev/null ||
	    { echo "E: Unable to locate package $p"; exit 100; } ;; esac
done
printf '%s\n' "$@" >>"$STATE/installed"
echo "0 upgraded, $# newly installed, 0 to remove and 0 not upgraded."''',
    "sudo": r'''
[ "$1" != -n ] || { shift; [ -z "${PASSWORD-}" ] || exit 1; }
SUDO_UID=$(id -u) exec env "$@"''',
    "id": 'echo "$UID_OF_USER"',
}
TOOLS = ("handouts", "grade", "serve", "reveal", "verify")


@pytest.fixture
def machine(tmp_path):
    """A copy of tools/ (its scripts and setup; the course's and the
    probes' code the real one's) and a PATH of stand-ins: run(uid, *stages)
    gives (status, log lines); run.tool(uid, name, *args) a tool's run and
    the log."""
    tree = tmp_path / "tree"
    (tree / "tools").mkdir(parents=True)
    for name in ("setup", *TOOLS):
        shutil.copy2(ROOT / "tools" / name, tree / "tools" / name)
    for package in ("course", "probe"):
        (tree / "tools" / package).symlink_to(ROOT / "tools" / package)
    bin_dir, state = tmp_path / "bin", tmp_path / "state"
    bin_dir.mkdir()
    state.mkdir()
    for name, body in FAKES.items():
        (bin_dir / name).write_text("#!/bin/sh\n%s\n" % body)
        (bin_dir / name).chmod(0o755)
    for tool in ("sh", "awk", "grep", "sed", "tail", "mkdir", "cat", "env", "date", "sleep", "true"):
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

    def started(uid, name, *args, arch="i386\n", sudo=True, env=()):
        (state / "arch").write_text(arch)
        (bin_dir / "sudo").chmod(0o755 if sudo else 0o644)
        return subprocess.Popen([str(tree / "tools" / name), *args],
                                env={"PATH": str(bin_dir), "STATE": str(state),
                                     "UID_OF_USER": str(uid), **dict(env)},
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def tool(uid, name, *args, **kw):
        proc = started(uid, name, *args, **kw)
        out, err = proc.communicate(timeout=30)
        log = state / "log"
        return (subprocess.CompletedProcess(proc.args, proc.returncode, out, err),
                log.read_text().splitlines() if log.exists() else [])
    run.tool, run.started = tool, started
    run.installed = state / "installed"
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


# --- each tool sets itself up ---

STAGES = {"handouts": ("build", "wine", "handouts"), "grade": ("grade",), "serve": ("serve",),
          "reveal": ("wine", "reveal"), "verify": ("build",)}


def stages_packages(stages):
    """The packages of `stages`, as tools/setup lists them, each once."""
    listed = subprocess.run(["sh", "-c", '. /dev/stdin; for s; do packages "$s"; done', "sh",
                             *stages], input=(ROOT / "tools/setup").read_text().split(
                                 "\nmissing()")[0].split("\npackages()", 1)[1].join(
                                 ["packages()", ""]), stdout=subprocess.PIPE, text=True).stdout
    return list(dict.fromkeys(listed.split()))


@pytest.mark.parametrize("name", TOOLS)
def test_each_tool_installs_its_stages_first(machine, name):
    """As sudo, on a machine that has none of them: the tool's stages,
    one line each on standard error (never amid a tool's data), apt's
    words in the log, and then the tool runs; run again, it asks nothing."""
    proc, log = machine.tool(1000, name, "--help")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("usage: %s" % name)
    lines = proc.stderr.splitlines()
    assert lines[0] == "setup: installing packages with sudo"
    assert [l.split(":")[1].strip() for l in lines[1::2]] == list(STAGES[name])
    assert all("installing" in a and "installed" in b for a, b in zip(lines[1::2], lines[2::2]))
    installs = [c for c in log if c.startswith("sudo apt-get install")]
    assert len(installs) == len(STAGES[name]) and log[0] == "sudo " + UPDATE
    assert sorted(p for c in installs for p in c.split()[5:]) == \
        sorted(stages_packages(STAGES[name]))
    again, log_again = machine.tool(1000, name, "--help")
    assert (again.returncode, again.stderr, log_again) == (0, "", log)


@pytest.mark.parametrize("name", TOOLS)
def test_a_tool_without_root_or_sudo_says_what_to_install_in_one_line(machine, name):
    proc, log = machine.tool(1000, name, "--help", arch="", sudo=False)
    assert (proc.returncode, proc.stdout, log) == (2, "", [])
    (line,) = proc.stderr.splitlines()
    need = stages_packages(STAGES[name])
    assert line.startswith("%s: needs %s: " % (name, " ".join(need)))
    how = "apt-get update && apt-get install " + " ".join(need)
    if "wine" in STAGES[name]:
        how = "dpkg --add-architecture i386 && " + how
    assert line.endswith("; as root, run: " + how)


def test_sudo_that_needs_a_password_no_terminal_can_give_is_one_line(machine):
    """Run with no terminal (as the tests are), sudo could ask no password."""
    proc, log = machine.tool(1000, "serve", "--help", env={"PASSWORD": "1"})
    assert (proc.returncode, proc.stdout, log) == (2, "", [])
    assert proc.stderr.splitlines() == [
        "serve: needs python3 python3-flask python3-waitress python3-openpyxl tzdata: "
        "installing packages needs root, and sudo needs a password, which no terminal can "
        "give here; as root, run: apt-get update && apt-get install python3 python3-flask "
        "python3-waitress python3-openpyxl tzdata"]


def test_a_tool_as_root_installs_without_sudo(machine):
    proc, log = machine.tool(0, "grade", "--help", sudo=False)
    assert proc.returncode == 0, proc.stderr
    assert log == [UPDATE, GRADE]
    assert "sudo" not in proc.stderr


SETUP_SAYS = "the Python module {module} is not installed; `tools/setup {stages}` installs " \
    "what {name} needs"


@pytest.mark.parametrize("name, module, says", [
    ("handouts", "elftools", SETUP_SAYS), ("serve", "flask", SETUP_SAYS),
    ("grade", "openpyxl", "{tmp}/a.xlsx: reading .xlsx needs Debian's python3-openpyxl"),
], ids=["handouts", "serve", "grade"])
def test_a_module_still_missing_is_one_line(machine, tmp_path, name, module, says):
    """A package installed that still does not give its module (or one
    installed otherwise and gone): one line that names it, status 2, never
    a traceback, whether the tool imports it at once or when it needs it."""
    machine.installed.write_text("\n".join(stages_packages(STAGES[name])) + "\n")
    gone = tmp_path / "gone" / module
    gone.mkdir(parents=True)
    (gone / "__init__.py").write_text(
        "raise ModuleNotFoundError(%r, name=%r)\n" % ("No module named %r" % module, module))
    args = {"handouts": ["--help"], "serve": [str(tmp_path / "no set")],
            "grade": [str(tmp_path / "a.xlsx"), str(tmp_path / "b.csv")]}[name]
    if name == "grade":
        from openpyxl import Workbook
        Workbook().save(tmp_path / "a.xlsx")
        (tmp_path / "b.csv").write_text("id,answer\n")
    proc, log = machine.tool(1000, name, *args, env={"PYTHONPATH": str(gone.parent)})
    assert log == []
    assert "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.splitlines() == ["%s: %s" % (name, says.format(
        module=module, stages=" ".join(STAGES[name]), name=name, tmp=tmp_path))]
    assert proc.returncode == 2


@pytest.mark.windows
def test_a_command_still_missing_is_one_line(tmp_path):
    """gdb gone from a machine whose packages say it is there: the tools
    name it (reveal what installs it), and nothing is written."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for d in os.environ["PATH"].split(os.pathsep):
        for command in sorted(Path(d).glob("*")) if os.path.isdir(d) else ():
            link = bin_dir / command.name
            if command.name != "gdb" and not os.path.lexists(link):
                link.symlink_to(command)
    proc = subprocess.run([str(ROOT / "tools/reveal"), str(LINUX.parent)],
                          env=dict(os.environ, PATH=str(bin_dir)), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    assert proc.stderr.splitlines() == [
        "reveal: gdb: not installed (no such command); `tools/setup wine reveal` installs "
        "what reveal needs"]
    assert proc.returncode == 1
    roster = tmp_path / "roster.csv"
    roster.write_text("id\nada\n")
    key = key_file(tmp_path / "key")
    proc = subprocess.run([str(ROOT / "tools/handouts"), str(roster), "--key", str(key),
                           "--out", str(tmp_path / "set")], env=dict(os.environ, PATH=str(bin_dir)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    assert proc.stderr.splitlines() == ["handouts: gdb: not installed (no such command); nothing "
                                        "was written"]
    assert proc.returncode == 1 and not (tmp_path / "set").exists()


def test_a_signal_while_a_tool_sets_itself_up_is_one_line(machine):
    proc = machine.started(0, "serve", "--help", env={"SLOW": "3"})
    try:
        assert proc.stderr.readline().startswith("setup: serve: installing ")
        time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert (proc.returncode, out) == (128 + signal.SIGTERM, "")
    assert err.splitlines() == ["serve: interrupted by SIGTERM; apt may still be at work "
                                "(its log: build/setup.log)"]
