"""tools/handouts: the command line of a course's handouts.  For each
learner of a roster, a pair of files with a hidden message of the
learner's own, derived from the course key; the answer key and the
instructor's files beside the learners' folder.  What a run will do is
planned first (planning), then made and moved into place in one atomic
step (running.Run); --merge joins sets made apart (merging)."""

import argparse
import dataclasses
import os
import signal
import time
from pathlib import Path

from . import builds, checking, merging, planning, running

from ..sets import coursekey, serverfiles

from .. import frontend
from ..errors import Failed, Interrupted
from .planning import plan, plural      # noqa: F401 (plan: for the tests)
from .running import BATCH, source_date  # noqa: F401 (for the benchmark)

tool = frontend.Tool("handouts")
say, warn = tool.say, tool.warn


def check_only(p):
    """--check: what a run would make, and nothing written."""
    say("would %s: %s" % ("change the set" if p.existing else "make",
                          p.change or "%s in %s/"
                          % (plural(len(p.build), "learner's pair", "learners' pairs"),
                             p.out)))
    deadline = p.course.deadline if p.course else None
    say("deadline: %s" % ("%s, read as %s" % (p.course.shown(deadline), deadline.isoformat())
                          if deadline else "none"))
    if p.course and not p.course.late.none:
        say("late policy: %s" % p.course.late.text(p.course.shown))
    running.space_needed([os.path.dirname(os.path.abspath(p.out)), builds.WORK.parent],
                         len(p.build))
    say("space: room for the run")


def parser():
    parser = frontend.Parser(
        prog="handouts",
        description="Make a course's handouts: a pair of its own for each "
                    "learner of ROSTER, with its answer key.")
    parser.add_argument("roster", nargs="?", metavar="ROSTER",
                        help="a course platform's roster or gradebook export, "
                             "or any CSV with an id column")
    parser.add_argument("--key", metavar="FILE", help="the course key")
    parser.add_argument("--out", metavar="DIR", default="handouts",
                        help="where the set goes (default: handouts)")
    parser.add_argument("--force", action="store_true",
                        help="replace the set in DIR (only a set, and only its own files)")
    parser.add_argument("--add", action="store_true",
                        help="add the roster's new learners to the set in DIR")
    parser.add_argument("--remove", metavar="ID", action="append",
                        help="take a learner out of the set in DIR (repeatable)")
    parser.add_argument("--reissue", metavar="ID", action="append",
                        help="give a learner of the set in DIR a new pair with a "
                             "new message (repeatable)")
    parser.add_argument("--check", action="store_true",
                        help="say what would be made, and write nothing")
    parser.add_argument("--id-column", metavar="NAME",
                        help="the roster's column that identifies learners")
    parser.add_argument("--encoding", metavar="NAME",
                        help="the roster's encoding, where it cannot be told")
    parser.add_argument("--sheet", metavar="NAME",
                        help="the sheet of a workbook roster (default: its first)")
    parser.add_argument("--role", metavar="ROLE", action="append",
                        help="a role value that is a learner (repeatable)")
    parser.add_argument("--skip-blank-ids", action="store_true",
                        help="leave out rows whose id is empty")
    parser.add_argument("--course", metavar="TEXT", help="the course's words, atop TASK.txt")
    parser.add_argument("--deadline", metavar="WHEN",
                        help="ISO 8601: a date alone ends at 23:59:59 in the course's zone")
    parser.add_argument("--timezone", metavar="ZONE",
                        help="the course's zone, an IANA name or UTC+hh:mm (default: the "
                             "offset --deadline is written with, unless this machine's "
                             "zone has it then; else this machine's)")
    parser.add_argument("--late", metavar="POLICY",
                        help="what a hand-in after the deadline earns: `none` (the "
                             "default), credit by date (`until WHEN N%%; ...`), a "
                             "penalty (`N%% per day` or `per hour`, `floor N%%`), "
                             "and `last WHEN`, after which nothing counts")
    parser.add_argument("--hand-in", metavar="TEXT", help="how to hand in")
    parser.add_argument("--part", metavar="K/N", type=part_of,
                        help="make only the K-th of N parts of ROSTER's learners, "
                             "in its order, for --merge to join with the others")
    parser.add_argument("--jobs", metavar="N", type=jobs_of,
                        help="build and check on N cores (default: every core "
                             "this process may use)")
    parser.add_argument("--new-key", metavar="FILE",
                        help="write a new course key to FILE and stop")
    parser.add_argument("--merge", metavar="SET", nargs="+",
                        help="join sets made apart (parts of one roster, from one "
                             "key and one toolchain) into a new set in DIR")
    # Learners built at once (BATCH unless told): for the tests, which
    # need batches of a few learners to see them.
    parser.add_argument("--batch", metavar="N", type=jobs_of, help=argparse.SUPPRESS)
    return parser


def jobs_of(text):
    """--jobs N: a whole number of cores, at least one."""
    if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= 4096:
        raise argparse.ArgumentTypeError("%r is not a number of cores" % text)
    return int(text)


def part_of(text):
    try:
        return planning.part_of(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def cores():
    return len(os.sched_getaffinity(0))


def generate(roster, key, out, force=False, jobs=None):
    """Make a set as the command line does, for the benchmark; its timings,
    {name: value}."""
    args = parser().parse_args([str(roster), "--key", str(key), "--out", str(out)]
                               + (["--force"] if force else []))
    p = planning.plan(args, say, warn)
    mask = os.umask(0o077)
    try:
        return dataclasses.asdict(running.Run(p, jobs or cores(), say, warn,
                                              running.Signals(), mask=mask).make())
    finally:
        os.umask(mask)
        p.release()


def new_key(args):
    if args.roster or args.key:
        parser().error("--new-key takes no roster and no --key")
    coursekey.new(args.new_key)
    say("wrote a new course key to %s (mode 0600): keep it safe and keep "
        "it; every answer comes from it" % args.new_key)
    return 0


def merge(args, sig, mask):
    if args.roster or args.add or args.force or args.remove or args.reissue \
            or args.check or args.part:
        parser().error("--merge takes the sets, --key and --out alone")
    if not args.key:
        parser().error("--merge needs the course --key")
    key = coursekey.read(args.key, warn)
    planning.guard_out(Path(args.out), None, args.key)
    count = merging.merge(args.merge, args.out, key, say, warn, sig, mask)
    say("%s in %s/, joined from %s" % (
        plural(count, "learner"), str(args.out).rstrip("/"),
        plural(len(args.merge), "set")))
    return 0


def make(args, sig, mask, hold):
    if args.reissue and not args.key:
        parser().error("--reissue needs the course --key")
    if not ((args.remove or args.reissue) and not args.roster) \
            and not (args.roster and args.key):
        parser().error("a ROSTER and --key FILE are needed "
                       "(or --remove ID / --reissue ID --out DIR)")
    if args.part and (args.add or args.remove or args.reissue):
        parser().error("--part makes a part of a new set; it does not go with "
                       "--add, --remove or --reissue")
    start = time.monotonic()
    stage = (lambda name: hold(name, sig.stopping)) if hold else (lambda name: None)
    p = planning.plan(args, say, warn, stage)
    try:
        if args.check:
            check_only(p)
            return 0
        if not p.build and not p.removed:
            say("nothing to change in %s" % p.out)
            return 0
        t = running.Run(p, args.jobs or cores(), say, warn, sig, args.batch, mask,
                        hold).make()
    finally:
        p.release()
    if p.mode in ("fresh", "force"):
        try:
            coursekey.record_use(args.key, p.out, p.course.words,
                                 planning.deadline_text(p.course))
        except OSError as e:
            warn("%s: the key's record of its courses was not written: %s"
                 % (coursekey.uses_file(args.key), e.strerror or e))
    out = str(args.out).rstrip("/")
    if t.learners:
        say("%s in %s/ in %.1f s (linked and packed in %.1f s; "
            "live checks %.1f s, the run waiting %.1f s of it: %d under gdb, "
            "%d under winedbg)"
            % (plural(t.learners, "pair") + " built", out, time.monotonic() - start,
               t.build, t.check, t.waited, t.gdb, t.windows))
    else:
        say("%s is in place" % out)
    if p.rows and serverfiles.busy(p.out):
        say("a course server is serving %s: it gives the new learners their first "
            "sign-in codes as it sees the change, in %s" % (
                p.out, serverfiles.path(p.out, serverfiles.CODES)))
    return 0


def main(argv=None, hold=None):
    """hold(stage, stopping), for the tests: told as each stage begins."""
    args = parser().parse_args(argv)
    mask = os.umask(0o077)
    sig = running.Signals()
    try:
        if args.new_key:
            return new_key(args)
        if args.merge:
            return merge(args, sig, mask)
        status = make(args, sig, mask, hold)
        for s in sig.late:
            say("%s came after the set was in place; the run finished"
                % signal.Signals(s).name)
        return status
    except (Failed, checking.CheckFailed) as e:
        raise Failed("%s\nnothing was written" % e) from None
    except OSError as e:
        raise Failed("%s%s; %s" % ("%s: " % e.filename if e.filename else "",
                                   e.strerror or e,
                                   "the set is in place, but this step failed"
                                   if sig.committed else "nothing was written")) from None
    except Interrupted as e:
        e.note = "nothing was written"
        raise
    finally:
        os.umask(mask)                  # a caller in this process keeps its own
