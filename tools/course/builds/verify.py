"""tools/verify: a dist/ or a course's handouts checked against its
BUILDINFO, as check() checks it, each step said on standard
output."""

import argparse
import tempfile
from pathlib import Path

from probe import PROGRAMS, toolchain

from .. import frontend
from ..sets import courseset
from ..errors import Failed, Refused

tool = frontend.Tool("verify")
DESCRIPTION = """\
Check a dist/ or a course's handouts against its BUILDINFO.  A dist/ is
rebuilt from the commit BUILDINFO names, with its date, and compared: the
same bytes; other bytes, as expected, because the toolchain differs (the
packages named); or other bytes from the same toolchain and commit, a
fault.  A learner's programs carry the learner's own message and cannot be
rebuilt without the course key: for a set of handouts or a learner's folder
the toolchain, the commit and the checksums are compared."""


def _toolchain_lines(recorded, here):
    diff = toolchain.differences(recorded, here)
    lines = ["  %s %s there, %s here" % d for d in diff]
    if recorded["release"] != here["release"]:
        lines.append("  release: %s there, %s here"
                     % (recorded["release"], here["release"]))
    return diff, lines


def check_learners(folder, what, recorded, lines, say):
    """A set's or a learner's folder, whose programs no one rebuilds
    without the key: the checksums, the commit and the toolchain compared."""
    learners = [folder] if what == "learner" else courseset.learner_folders(folder)
    say("the programs carry a learner's own message: without the course "
        "key their bytes cannot be rebuilt; comparing the toolchain, the "
        "commit and the checksums")
    bad = ["%s: %s" % (l, name) for l in learners for name in toolchain.checksums(l)]
    say("checksums: %d learner's folder%s, %s" % (
        len(learners), "" if len(learners) == 1 else "s",
        "every file as SHA256SUMS lists it" if not bad else
        "not as SHA256SUMS lists: " + ", ".join(bad)))
    mine = toolchain.commit()
    say("commit: %s" % ("the same as this tree's" if recorded["commit"] == mine
                        else "%s here" % mine))
    say("toolchain: %s" % ("the same as here" if not lines else "differs from here:"))
    for line in lines:
        say(line)
    return 1 if bad else 0


def check(folder, say=print):
    """Check a folder against its BUILDINFO, one line per step to `say`.
    Returns 0 for the same bytes, or other bytes from another toolchain
    (as expected), or a learner's folder whose toolchain and checksums were
    compared; 1 for a fault: other bytes from the same toolchain and commit,
    or files that are not those their SHA256SUMS lists.  Unreadable and
    Unverifiable when it cannot be checked at all."""
    folder = Path(folder)
    if not folder.is_dir():
        raise toolchain.Unverifiable("%s: not a folder" % folder)
    recorded = toolchain.read(folder / "BUILDINFO")
    here = toolchain.parse(toolchain.buildinfo())
    say("%s/BUILDINFO: %s, commit %s" % (folder, recorded["release"],
                                        recorded["commit"]))
    diff, lines = _toolchain_lines(recorded, here)
    what = courseset.kind(folder)
    if what != "dist":
        return check_learners(folder, what, recorded, lines, say)
    bad = toolchain.checksums(folder)
    if bad:
        say("fault: %s not as %s lists" % (", ".join(bad), toolchain.SUMS))
        return 1
    with tempfile.TemporaryDirectory(prefix="starchart-verify-") as tmp:
        say("rebuilding with SOURCE_DATE_EPOCH %s" % recorded["source_date_epoch"])
        built, source = toolchain.rebuild(recorded, Path(tmp) / "tree")
        say("rebuilt %s" % source)
        other = [name for name in PROGRAMS
                 if toolchain.sha256(built / name) != toolchain.sha256(folder / name)]
    if not other:
        say("the same bytes: %s are what this toolchain builds"
            % " and ".join(PROGRAMS))
        if lines:
            say("though BUILDINFO names another toolchain:")
            for line in lines:
                say(line)
        return 0
    if lines:
        say("other bytes (%s), as expected: the toolchain differs:"
            % ", ".join(other))
        for line in lines:
            say(line)
        return 0
    say("fault: other bytes (%s) from the same toolchain and commit"
        % ", ".join(other))
    return 1


def parser():
    p = frontend.Parser(prog="verify", usage="verify DIR", description=DESCRIPTION,
                        formatter_class=argparse.RawDescriptionHelpFormatter,
                        statuses=dict(done="the folder holds what its BUILDINFO says",
                                      failed="a fault (said on standard output), or "
                                             "the verdict cannot be written",
                                      refused="the folder cannot be checked"))
    p.add_argument("dir", metavar="DIR", help="a dist/, a set of handouts or a "
                                              "learner's folder of one")
    return p


def main(argv):
    args = parser().parse_args(argv)
    try:
        fault = check(args.dir, say=lambda line: print(line, flush=True))
    except (toolchain.Unreadable, toolchain.Unverifiable) as e:
        raise Refused(str(e)) from None
    except OSError as e:
        if e.filename is None:          # the verdict's own output: a write failed
            raise
        raise Refused("%s: %s" % (e.filename, e.strerror or e)) from None
    if fault:
        raise Failed()
