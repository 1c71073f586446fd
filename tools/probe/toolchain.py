"""What made a build: the Debian release, the commit, SOURCE_DATE_EPOCH, and
the toolchain's packages as dpkg names them, written as a BUILDINFO file:

    Release: Debian 12.11 (bookworm)
    Commit: 0123456789abcdef0123456789abcdef01234567
    SOURCE_DATE_EPOCH: 1766000000
    Package: g++=4:12.2.0-3
    ...

The same commit built with the same packages gives the same bytes; another
release's compilers and linkers lay the files out otherwise.  rebuild()
builds what a BUILDINFO names again (tools/verify compares).
Run as `python3 -m probe.toolchain` from tools/, it prints this machine's."""

import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

from . import PROGRAMS

ROOT = Path(__file__).resolve().parents[2]
PACKAGES = ("g++", "g++-multilib", "binutils", "libc6-dev-i386",
            "g++-mingw-w64-i686-win32", "binutils-mingw-w64-i686",
            "mingw-w64-i686-dev", "cmake", "ninja-build")
COMPILER = re.compile(r"\b(g\+\+-\d+(?:-multilib)?)\b")
NOT_INSTALLED = "(not installed)"
CHANGED = " with local changes"
MAX_SIZE = 64 * 1024            # a BUILDINFO is a few hundred bytes
MAX_FILE = 64 * 1024 * 1024     # a handout is some hundred kilobytes
SUMS = "SHA256SUMS"
# The sources of a tree, without what a build or a course leaves in it.
NOT_SOURCES = (".git", "build", "dist", "handouts", "__pycache__")
FIELDS = {"Release": "release", "Commit": "commit",
          "SOURCE_DATE_EPOCH": "source_date_epoch"}


class Unreadable(Exception):
    """Not a BUILDINFO file; the text says why."""


def _out(cmd, cwd=None):
    try:
        proc = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, timeout=60, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return proc.stdout.strip() if proc.returncode == 0 else None


def _os_release():
    fields = {}
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            text = Path(path).read_text(errors="replace")
        except OSError:
            continue
        for line in text.splitlines():
            key, eq, value = line.partition("=")
            if eq:
                fields[key.strip()] = value.strip().strip("'\"")
        break
    return fields


def release():
    """Debian 12.11 (bookworm); another distribution by its own name, with
    the Debian release it comes from."""
    fields = _os_release()
    try:
        version = Path("/etc/debian_version").read_text().strip()
    except OSError:
        version = ""
    if fields.get("ID") == "debian" or not fields:
        name = "Debian %s" % (version or fields.get("VERSION_ID", "unknown"))
        codename = fields.get("VERSION_CODENAME")
        return "%s (%s)" % (name, codename) if codename else name
    name = fields.get("PRETTY_NAME") or fields.get("NAME", "unknown")
    return "%s (Debian %s)" % (name, version) if version else name


def commit(tree=ROOT):
    """The commit of the tree: git's, marked when tracked files differ from
    it; in a git archive export, the one .source-commit was stamped with."""
    top = _out(["git", "rev-parse", "--show-toplevel"], cwd=tree)
    if top and Path(top).resolve() == Path(tree).resolve():
        head = _out(["git", "rev-parse", "HEAD"], cwd=tree)
        if head:
            clean = _out(["git", "diff", "--quiet", "HEAD", "--"], cwd=tree)
            return head + ("" if clean is not None else CHANGED)
    try:
        stamp = (Path(tree) / ".source-commit").read_text().strip()
    except OSError:
        stamp = ""
    return stamp if re.fullmatch(r"[0-9a-f]{40}", stamp) else "unknown"


def source_date_epoch(tree=ROOT):
    given = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    return given or _out([str(Path(tree) / "tools/source-date")]) or "unknown"


def _dpkg(fmt, names):
    try:
        # Status 1 when one is unknown to dpkg; the others are listed still.
        return subprocess.run(["dpkg-query", "-W", "-f", fmt, *names],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, timeout=60,
                              check=False).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""


def packages():
    """{package: version} as dpkg has them, NOT_INSTALLED for the others.
    g++ and g++-multilib only point at a release's compiler, whose own
    version changes with its updates: the g++-N packages they depend on
    are listed too."""
    found = dict.fromkeys(PACKAGES, NOT_INSTALLED)
    depends = _dpkg("${Depends}\n", ("g++", "g++-multilib"))
    found.update(dict.fromkeys(COMPILER.findall(depends), NOT_INSTALLED))
    for line in _dpkg("${Package} ${db:Status-Abbrev} ${Version}\n",
                      list(found)).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] in found and parts[1].startswith("ii"):
            found[parts[0]] = parts[2]
    return found


def buildinfo(tree=ROOT):
    """The text of this machine's BUILDINFO for the tree."""
    lines = ["Release: %s" % release(), "Commit: %s" % commit(tree),
             "SOURCE_DATE_EPOCH: %s" % source_date_epoch(tree)]
    lines += ["Package: %s=%s" % kv for kv in packages().items()]
    return "\n".join(lines) + "\n"


def parse(text):
    """{"release", "commit", "source_date_epoch", "packages": {name:
    version}} of a BUILDINFO's text; Unreadable if it is none."""
    info = {"packages": {}}
    for n, line in enumerate(text.splitlines(), 1):
        key, sep, value = line.partition(": ")
        if not line.strip():
            continue
        if not sep:
            raise Unreadable("line %d is not 'Field: value'" % n)
        if key == "Package":
            name, eq, version = value.partition("=")
            if not eq or not name:
                raise Unreadable("line %d is not 'Package: name=version'" % n)
            info["packages"][name] = version
        elif key in FIELDS:
            info[FIELDS[key]] = value
    missing = [k for k, v in FIELDS.items() if v not in info]
    if missing or not info["packages"]:
        raise Unreadable("no %s" % ", ".join(missing or ["Package lines"]))
    return info


def read(path):
    """parse() of a BUILDINFO file, bounded; Unreadable if it is not one."""
    path = Path(path)
    try:
        if not stat.S_ISREG(path.stat().st_mode):
            raise Unreadable("%s: not a regular file" % path)
        with open(path, "rb") as f:
            data = f.read(MAX_SIZE + 1)
    except OSError as e:
        raise Unreadable("%s: %s" % (path, e.strerror)) from None
    if len(data) > MAX_SIZE:
        raise Unreadable("%s: larger than a BUILDINFO can be" % path)
    try:
        return parse(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise Unreadable("%s: not UTF-8 text" % path) from None
    except Unreadable as e:
        raise Unreadable("%s: %s" % (path, e)) from None


def differences(recorded, here):
    """The packages whose versions differ: [(name, recorded, here)]."""
    names = sorted(set(recorded["packages"]) | set(here["packages"]))
    return [(n, recorded["packages"].get(n, NOT_INSTALLED),
             here["packages"].get(n, NOT_INSTALLED))
            for n in names
            if recorded["packages"].get(n) != here["packages"].get(n)]


class Unverifiable(Exception):
    """The folder cannot be checked at all; the text says why."""


def sha256(path):
    path = Path(path)
    try:
        st = path.lstat()
        if not stat.S_ISREG(st.st_mode):
            raise Unverifiable("%s: not a regular file" % path)
        if st.st_size > MAX_FILE:
            raise Unverifiable("%s: larger than a handout can be" % path)
        return hashlib.sha256(path.read_bytes()).hexdigest()
    except OSError as e:
        raise Unverifiable("%s: %s" % (path, e.strerror)) from None


def checksums(folder):
    """The programs of the folder whose SHA256SUMS line they do not match
    (or that it does not list); [] when all agree."""
    sums = {}
    try:
        text = Path(folder, SUMS).read_text(errors="replace")[:MAX_SIZE]
    except OSError as e:
        raise Unverifiable("%s: %s" % (Path(folder, SUMS), e.strerror)) from None
    for line in text.splitlines():
        digest, _, name = line.partition("  ")
        sums[name.lstrip("*")] = digest
    return [name for name in PROGRAMS
            if sums.get(name) != sha256(Path(folder, name))]


def _sources(wanted, into):
    """The sources of commit `wanted` into `into`: this tree as it stands
    when it is that commit, or else git's copy of it.  The text says which."""
    if wanted == commit():
        shutil.copytree(ROOT, into, symlinks=True,
                        ignore=shutil.ignore_patterns(*NOT_SOURCES))
        return "this tree as it stands"
    if not re.fullmatch(r"[0-9a-f]{40}", wanted):
        raise Unverifiable("BUILDINFO names %s, which cannot be rebuilt: not a "
                           "commit of its own" % wanted)
    if _out(["git", "cat-file", "-e", wanted + "^{commit}"], cwd=ROOT) is None:
        raise Unverifiable("commit %s is not in this clone (git fetch it, or "
                           "verify from a clone that has it)" % wanted)
    into.mkdir()
    git = subprocess.Popen(["git", "archive", "--format=tar", wanted], cwd=ROOT,
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    tar = subprocess.run(["tar", "-x", "-C", str(into)], stdin=git.stdout,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         check=False)
    git.stdout.close()
    if git.wait() != 0 or tar.returncode != 0:
        raise Unverifiable("cannot export commit %s: %s"
                           % (wanted, tar.stderr.decode(errors="replace").strip()))
    return "commit %s as git has it" % wanted[:12]


def rebuild(info, into):
    """Build the sources BUILDINFO `info` names, with its SOURCE_DATE_EPOCH,
    in a new folder `into`; returns (its dist/, what was built)."""
    what = _sources(info["commit"], into)
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env["SOURCE_DATE_EPOCH"] = info["source_date_epoch"]
    with tempfile.TemporaryFile() as log:
        try:
            proc = subprocess.run(["make", "-C", str(into), "all"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, timeout=900,
                                  check=False)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise Unverifiable("the rebuild did not finish: %s" % e) from None
        if proc.returncode != 0:
            log.seek(0)
            tail = log.read().decode(errors="replace").strip().splitlines()[-5:]
            raise Unverifiable("the rebuild failed:\n" + "\n".join(
                "    " + line for line in tail))
    return into / "dist", what


if __name__ == "__main__":
    try:
        sys.stdout.write(buildinfo())
        sys.stdout.flush()
    except OSError as e:
        print("toolchain: cannot write: %s" % e.strerror, file=sys.stderr)
        sys.exit(1)
