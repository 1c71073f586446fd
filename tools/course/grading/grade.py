"""tools/grade: a form's hand-ins graded against a set's answer key, written
as grades.csv or into the platform's gradebook export."""

import argparse
import io
import os
import sys

from ..sets import courserecord, courseset, traces

from .. import frontend, private

from ..platforms import gradebooks, handins

from . import grading, records, signals

from ..tables import table
from ..errors import Failed, Refused

tool = frontend.Tool("grade", data_out=True)
DESCRIPTION = """\
Grade the learners' hand-ins against the answer key that tools/handouts
wrote (ANSWERS: DIR/answers.csv, or DIR; learners.csv, removed.csv and
course.json are read from beside it when there).  SUBMISSIONS is a CSV or
TSV with a header row, or Microsoft Forms' .xlsx, with columns `id` and
`answer` unless named otherwise; or the course server's records whole:
the archive of `tools/serve SET --archive FILE`, or the folder it was
unpacked into, whose hand-ins.csv (times in `time`), extensions.csv,
decisions.csv, hints.csv and course.json's late policy are taken as their
options would be (an option given wins), so that the grades are the
server's.  What counts of a learner's hand-ins: the
first correct one before the deadline, else the last one before it; after
the deadline what the late policy gives (--late), if anything; a decision
of the staff (--decisions) over that; what the hints a learner took cost
(--hints) off the grade.  Times
are read as Google and Microsoft Forms, Moodle, Canvas, Brightspace and
Blackboard write them; a hand-in whose time cannot be read stops the run
(name the format with --time-format); an attempt the platform marks as
never submitted is no hand-in.  Hand-ins of ids shaped like the set's (an
email at its domain, a number of its digits) but not of its learners are
another section's: left out and counted.

Writes CSV on standard output: id,answer,correct,note,percent for every
learner of the key in its order (nothing handed in: empty answer, empty
correct; percent: what the learner earns of the points); or, with
--gradebook, the platform's export with the assignment's column filled,
the points scaled by that percent.  Warnings, answers that are another
learner's message, an earlier term's or a decoy (from the set's server
folder, when there is one), and a summary go to standard error; with
--activity (the course server's activity.csv) the signals of sharing too,
as the server finds them."""


def gradebook_options(p):
    """The options of a gradebook written back."""
    p.add_argument("--gradebook", metavar="EXPORT",
                   help="write back this platform export with --assignment filled")
    p.add_argument("--assignment", metavar="COLUMN",
                   help="the gradebook's column to fill, named as the export names it "
                        "(`Lab 2`, or Canvas's `Lab 2 (5502)`; its title alone where the "
                        "platform adds to it); a name the export lacks is a new column, "
                        "where the platform's import takes one")
    p.add_argument("--gradebook-id-column", metavar="NAME",
                   help="the gradebook's column of the learners' ids: for an "
                        "export of no platform this tool knows (a registrar's "
                        "list), or to read a platform's by another column")
    p.add_argument("--points", metavar="N",
                   help="points for a correct answer (default: those the "
                        "export states for the column; needed where it states "
                        "none)")
    p.add_argument("--overwrite", action="store_true",
                   help="replace cells the export already fills (needs the "
                        "points stated, by the export or --points)")


def parser():
    p = frontend.Parser(prog="grade", description=DESCRIPTION,
                        formatter_class=argparse.RawDescriptionHelpFormatter,
                        statuses=dict(done="graded", failed="the output cannot be written"))
    p.add_argument("answers", metavar="ANSWERS",
                   help="the set's answer key: DIR/answers.csv, or the set's folder DIR")
    p.add_argument("submissions", metavar="SUBMISSIONS",
                   help="the hand-ins: the server's archive (tools/serve SET --archive "
                        "FILE) or the folder it was unpacked into, the server's "
                        "hand-ins.csv, or a form's or platform's export (CSV, TSV, "
                        "Microsoft Forms' .xlsx)")
    p.add_argument("--id-column", metavar="NAME",
                   help="the learners' ids (default `id`); may be a column of "
                        "their other ids, such as an email")
    p.add_argument("--answer-column", metavar="NAME", help="the answers (default `answer`)")
    p.add_argument("--time-column", metavar="NAME",
                   help="the hand-ins' times (without it, file order)")
    p.add_argument("--deadline", metavar="WHEN",
                   help="ISO 8601; later hand-ins are late, and earn what --late says "
                        "(default: the set's course.json); a date alone ends that day")
    p.add_argument("--extensions", metavar="FILE",
                   help="CSV with columns id and deadline: single learners' own "
                        "(the server's extensions.csv)")
    p.add_argument("--late", metavar="POLICY",
                   help="what a late hand-in earns (default: the set's course.json; "
                        "e.g. `until 2027-03-03 80%%; until 2027-03-08 50%%` or `10%% per "
                        "day; floor 40%%`; `none`: nothing)")
    p.add_argument("--decisions", metavar="FILE",
                   help="CSV with columns id, decision (credit, no credit, percent), "
                        "percent and reason: the staff's, over the rule (the "
                        "server's decisions.csv)")
    p.add_argument("--hints", metavar="FILE",
                   help="CSV with columns id and percent: what the hints each "
                        "learner took cost, in percent of the points, off their "
                        "grade (the server's hints.csv)")
    p.add_argument("--timezone", metavar="ZONE",
                   help="zone of times without an offset, an IANA name or UTC+hh:mm "
                        "(default: course.json's, else this machine's)")
    p.add_argument("--time-format", metavar="F",
                   help="strptime format of the times, for times written in a "
                        "way this tool does not know, or dates whose day/month "
                        "order no value tells")
    gradebook_options(p)
    p.add_argument("--activity", metavar="FILE",
                   help="the course server's activity.csv: the signals of sharing "
                        "from its downloads, sign-ins and hand-ins")
    p.add_argument("--signals", metavar="FILE",
                   help="write the signals as the server's signals.csv (a new "
                        "file, mode 0600)")
    return p


OPTIONS = (("extensions.csv", "extensions"), ("decisions.csv", "decisions"),
           ("hints.csv", "hints"))


def taken(args, found):
    """The options the server's records give, where the command line gives
    none; what was taken, a line each."""
    where, said = found.source, []
    if args.time_column is None:
        args.time_column = records.TIME_COLUMN
    said.append("%s: hand-ins.csv, the times in its column %s" % (where, args.time_column))
    for name, option in OPTIONS:
        if getattr(args, option) is not None:
            said.append("%s: %s not read: --%s %s given"
                        % (where, name, option, getattr(args, option)))
        elif found.path(name):
            setattr(args, option, found.path(name))
            said.append("%s: %s, as --%s" % (where, name, option))
        else:
            said.append("%s: no %s" % (where, name))
    if args.late is not None:
        said.append("%s: course.json's late policy not read: --late %s given"
                    % (where, args.late))
    elif found.late is not None:
        said.append("%s: course.json's late policy: %s" % (where, found.late.text()))
    else:
        said.append("%s: no course.json, so the set's late policy" % where)
    args.submissions = found.path("hand-ins.csv")
    return said


def graded(args, found=None):
    """The Result of the command line's hand-ins (or the server's records,
    `found`), and the key."""
    key = courseset.Key(args.answers)
    tz = courserecord.zone(args.timezone) if args.timezone is not None else key.course.zone
    deadline = key.course.deadline
    if args.deadline is not None:       # the options first, then the file
        deadline = courserecord.deadline(args.deadline, tz)
    batch = handins.read(args.submissions, key, args.id_column, args.answer_column,
                         args.time_column, tz, args.time_format)
    warnings = key.warnings + batch.warnings
    if args.deadline is not None:
        if not batch.timed:
            raise Refused("--deadline needs --time-column: %s has no times to "
                          "judge by" % args.submissions)
    elif deadline is not None and not batch.timed:
        warnings.append("%s: no --time-column, so the deadline of course.json "
                        "is not applied" % args.submissions)
        deadline = None
    policy = key.course.late
    if found is not None and found.late is not None:
        policy = found.late
        if args.deadline is None and found.course.deadline != key.course.deadline:
            warnings.append("%s: course.json's deadline is not the set's: graded by "
                            "the set's, %s" % (found.source, key.course.shown(deadline)
                                               if deadline else "none"))
    if args.late is not None:
        policy = courserecord.policy(args.late, tz, deadline)
    extensions = {}
    if args.extensions is not None:
        if not batch.timed:
            raise Refused("--extensions needs --time-column: %s has no times to "
                          "judge by" % args.submissions)
        extensions = handins.read_extensions(args.extensions, key, tz)
    decisions = {} if args.decisions is None else \
        handins.read_decisions(args.decisions, key)
    costs = handins.read_hint_costs(args.hints, key) if args.hints is not None else {}
    traced = traces.words(traces.decoys(key.path.parent), traces.earlier(key.path.parent))
    return grading.grade(key, batch.handins, deadline, extensions, batch.left,
                         warnings, policy, decisions, costs, traced), key


def findings(args, key, result):
    """The signals of the server's activity (--activity), else those the
    hand-ins alone show (another's message, an earlier term's, a decoy)."""
    decoys, earlier = traces.decoys(key.path.parent), traces.earlier(key.path.parent)
    if args.activity is not None:
        rows = [row for _, row in table.read(args.activity, signals.ACTIVITY_HEADER)]
        return signals.find(key, *signals.activity(rows), decoys, earlier)
    handins = [(h.id, h.time, h.answer, "") for o in result.outcomes.values()
               for h, _, _ in o.handins]
    return signals.find(key, handins, None, None, decoys, earlier)


def main(argv):
    args = parser().parse_args(argv)
    if (args.gradebook is None) != (args.assignment is None):
        raise Refused("--gradebook and --assignment go together (see grade --help)")
    if args.gradebook is None and (args.points is not None or args.overwrite):
        raise Refused("--points and --overwrite need --gradebook (see grade --help)")
    if args.gradebook is None and args.gradebook_id_column is not None:
        raise Refused("--gradebook-id-column needs --gradebook (see grade --help)")
    with records.opened(args.submissions) as kept:
        said = taken(args, kept) if kept is not None else []
        result, key = graded(args, kept)
        found = findings(args, key, result)
        if kept is not None:
            result.warnings = said + [kept.named(w) for w in result.warnings]
    if args.signals is not None:
        private.new_file(args.signals, table.csv_bytes(signals.HEADER, signals.rows(found)))
    out = io.BytesIO()
    if args.gradebook is not None:
        counts = gradebooks.write_gradebook(
            args.gradebook, args.assignment, result.scores, args.points,
            args.overwrite, out, key.course.platform, key.learners,
            args.gradebook_id_column)
    else:
        out.write(table.csv_bytes(grading.GRADES_HEADER, grading.grades_rows(result)))
    unwritten = False
    try:
        sys.stdout.buffer.write(out.getvalue())
        sys.stdout.buffer.flush()
    except OSError as e:
        # Nothing more can go there: not even at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        tool.warn("standard output: %s" % (e.strerror or e))
        unwritten = True
    for warning in result.warnings:
        tool.warn(warning)
    for c in result.copies:
        tool.warn("%s handed in %s of %s (%s%s%s)" % (
            c.submitter, "the message" if c.close is None else "a message close to that",
            c.owner, c.close + "; " if c.close else "", c.where,
            ", %s" % key.course.shown(c.time) if c.time else ""))
    for s in found.signals:
        if s.kind != "another's message":       # said above, as ever
            tool.warn("signal, %s: %s: %s%s" % (s.kind, ", ".join(s.learners), s.evidence,
                                                " (%s)" % key.course.shown(s.time)
                                                if hasattr(s.time, "isoformat") else ""))
    if args.activity is not None:
        tool.warn("from first download to first correct: %s" % found.spread.words())
    if args.gradebook is not None:
        tool.warn("%s: %s" % (args.gradebook, counts.summary()))
    tool.warn(result.summary)
    if unwritten:
        raise Failed()                  # said first, before the warnings
