"""Hand-ins as forms and quiz reports export them (CSV, TSV in any
encoding the roster reader takes, Microsoft Forms' .xlsx), read into the
grader's records: the columns, the learners' ids matched against the
answer key, and times as the platforms write them (handintimes.py).  Rows
that are no hand-in (no id, no answer, an attempt never submitted) are left
out and counted, never stopping the grading; a hand-in whose time cannot be
read stops it."""

import re
from dataclasses import dataclass, field
from datetime import datetime
from decimal import Decimal, InvalidOperation

from ..sets import courserecord, latepolicy

from ..tables import table
from ..errors import Refused
from ..answers import HandIn, as_text, clean
from .handintimes import day_first, hand_in_time, unreadable
from .rosters import Finder, Learner
from .shapes import AVERAGE_ROWS, HANDIN_STATE, NOT_SUBMITTED, UNFINISHED
from ..tables.table import fold

NO_HINT = ""
LOGIN = re.compile(r"[^\W\d_][\w.-]*")
LOGINS = "logins"
WARNED = 10             # strangers warned of one by one; the rest are counted


@dataclass
class Batch:
    """What a file of hand-ins gives the grader."""
    handins: list                                   # [HandIn], in the file's order
    timed: bool                                     # whether the times are real
    warnings: list = field(default_factory=list)
    left: dict = field(default_factory=dict)        # {reason: count}
    marked: list = field(default_factory=list)      # where answers held markup

    def leave(self, reason, warning=None):
        if warning:
            self.warnings.append(warning)
        self.left[reason] = self.left.get(reason, 0) + 1


def read_handins(path):
    """(header, rows, where) of a hand-ins file (CSV, TSV or a workbook, read
    as rosters are): rows [(n, cells)], `where` the word for a row's place."""
    sheet = table.load(path, hint=NO_HINT)
    return sheet.header, sheet.rows, "row" if sheet.encoding is None else "line"


def column(header, name, option, path, what):
    """Index of column `name` (or the default), Refused naming the option."""
    folded = [fold(h) for h in header]
    if folded.count(fold(name)) > 1:
        raise Refused("%s: the header has more than one `%s` column" % (path, name))
    if fold(name) in folded:
        return folded.index(fold(name))
    raise Refused("%s: no `%s` column for %s (columns: %s); name it with %s"
                  % (path, name, what, ", ".join("`%s`" % h for h in header if h),
                     option))


class Form:
    """One file of hand-ins as it is read: its columns, the finders of the
    set's learners and of those taken out, the time rules."""

    def __init__(self, path, key, columns, tz, time_format):
        self.path, self.tz, self.time_format = path, tz, time_format
        self.header, self.rows, self.place = read_handins(path)
        id_column, answer_column, time_column = columns
        self.at_id = column(self.header, id_column or "id", "--id-column", path,
                            "the learners' ids")
        self.at_answer = column(self.header, answer_column or "answer",
                                "--answer-column", path, "the answers")
        self.at_time = None if time_column is None else column(
            self.header, time_column, "--time-column", path, "the times")
        folded = [fold(h) for h in self.header]
        self.at_state = next((folded.index(s) for s in HANDIN_STATE if s in folded), None)
        self.finder = Finder(key.learners)
        self.removed = Finder([Learner(i, {}, 0) for i in key.removed])
        self.first, self.order = None, 0
        # The shapes of the set's ids, to tell another section's learners.
        self.kin = {id_kind(v) for l in key.learners
                    for v in [l.id, *l.others.values()]} - {None}
        self.strangers = 0

    def warning(self, n, why):
        return "%s: %s %d: %s; left out" % (self.path, self.place, n, why)

    def stranger(self, batch, n, ident):
        if self.removed.find(ident):
            batch.leave("taken out", self.warning(n, "%r was taken out of the set" % ident))
            return
        hint = self.finder.hint(ident)
        kin = id_kind(ident) in self.kin
        self.strangers += 1
        warning = self.warning(n, "%r is not a learner of the set%s" % (
            ident, "; did you mean %r?" % hint if hint else ""))
        if self.strangers > WARNED:
            warning = None
        elif self.strangers == WARNED:
            warning = "%s: more ids that are not the set's are left out without a " \
                      "word (the summary counts them)" % self.path
        # An email of the set's domain, a number of its digits: another
        # section's learner.  A login is no telling from a slip.
        other = kin and not hint and not id_kind(ident) == LOGINS
        batch.leave("of another set" if other else "unknown id", warning)


def id_kind(value):
    """The shape of an id, to tell another set's learners from values that
    are no ids: an email by its domain, a number by its digits, a login;
    None for anything else."""
    value = fold(value)
    if "@" in value:
        return "emails at %s" % value.rsplit("@", 1)[1]
    if value.isdigit():
        return "numbers of %d digit%s" % (len(value), "" if len(value) == 1 else "s")
    if LOGIN.fullmatch(value):
        return LOGINS
    return None


def check_ids(r, key):
    """Refused when the id column names nobody of the set: a column most of
    whose values name nobody and have none of the shapes of the set's ids
    is not an id column.  Values of those shapes are another set's
    learners (a form shared by several sections), left out and counted."""
    values = [cells[r.at_id].strip() for _, cells in r.rows
              if r.at_id < len(cells) and isinstance(cells[r.at_id], str)
              and cells[r.at_id].strip()]
    mine = r.kin
    foreign = [v for v in values if r.finder.find(v) is None
               and r.removed.find(v) is None and id_kind(v) not in mine]
    if not values or len(foreign) * 2 <= len(values):
        return
    kinds = sorted({id_kind(v) or "other values" for v in foreign})
    small = all(v.isdigit() and len(v) <= 4 for v in foreign)
    raise Refused("%s: `%s` does not name the set's learners (%d of %d values are "
                  "none of them: %s%s; the set's ids are %s)%s; name the "
                  "learners' column with --id-column (columns: %s)%s"
                  % (r.path, r.header[r.at_id], len(foreign), len(values),
                     ", ".join(kinds), ", a response number?" if small else "",
                     ", ".join(sorted(mine)) or "none of these", names_them(r),
                     ", ".join("`%s`" % h for h in r.header if h),
                     "" if any(l.others for l in key.learners) else
                     "; the set keeps no other ids (no learners.csv) to match"))


def names_them(r):
    """`; `Email` names them` for the column that names most of the set's
    learners, when one names more than half its values; else nothing."""
    best, most = None, 0
    for i, name in enumerate(r.header):
        values = [c[i] for _, c in r.rows if i < len(c) and isinstance(c[i], str)
                  and c[i].strip()]
        found = sum(1 for v in values if r.finder.find(v) is not None)
        if i != r.at_id and values and found * 2 > len(values) and found > most:
            best, most = name, found
    return "; `%s` names them" % best if best else ""


def text(cells, i):
    return cells[i] if i is not None and isinstance(cells[i], str) else ""


def taken(batch, r, n, cells):
    """The HandIn of a row, or None when it is none (left out and counted)."""
    ident = text(cells, r.at_id).strip()
    if not ident:
        if any(fold(c) in AVERAGE_ROWS for c in cells[:3] if isinstance(c, str)):
            batch.leave("average row")
        else:
            batch.leave("no id", r.warning(n, "no id"))
        return None
    learner = r.finder.find(ident)
    if learner is None:
        r.stranger(batch, n, ident)
        return None
    if (r.at_time is not None and text(cells, r.at_time).strip() == NOT_SUBMITTED
            or fold(text(cells, r.at_state)) in UNFINISHED):
        batch.leave("not submitted")        # the platform's mark of an open attempt
        return None
    answer, marked = as_text(text(cells, r.at_answer))
    if marked:
        batch.marked.append("%s %d" % (r.place, n))
    if not clean(answer):
        batch.leave("no answer", r.warning(n, "no answer from %r" % learner))
        return None
    moment = r.order
    if r.at_time is not None:
        try:
            moment = hand_in_time(cells[r.at_time], r.tz, r.first, r.time_format)
        except (ValueError, OverflowError):
            raise unreadable(r.path, "%s %d" % (r.place, n), cells[r.at_time],
                             r.time_format) from None
    return HandIn(learner, moment, answer, "%s %d" % (r.place, n))


def read(path, key, id_column=None, answer_column=None, time_column=None, tz=None,
         time_format=None):
    """The Batch of a hand-ins file against a courseset.Key.  Refused for
    what stops grading: the columns, a file it cannot read, an id column
    that names nobody, a hand-in whose time cannot be read."""
    r = Form(path, key, (id_column, answer_column, time_column), tz, time_format)
    check_ids(r, key)
    if r.at_time is not None and not time_format:
        r.first = day_first([(n, cells[r.at_time]) for n, cells in r.rows
                             if r.at_time < len(cells)], path)
    batch = Batch([], r.at_time is not None)
    for order, (n, cells) in enumerate(r.rows):
        cells = list(cells) + [""] * (len(r.header) - len(cells))
        if not any(isinstance(c, datetime) or c.strip() for c in cells):
            continue
        r.order = order
        handin = taken(batch, r, n, cells)
        if handin is not None:
            batch.handins.append(handin)
    if batch.marked:
        n = len(batch.marked)
        batch.warnings.append("%s: %d answer%s held an editor's markup (<p>, <br>, "
                              "&amp;...), read as %s text (%s%s)"
                              % (path, n, "" if n == 1 else "s", "its" if n == 1
                                 else "their", ", ".join(batch.marked[:3]),
                                 ", ..." if n > 3 else ""))
    return batch


def read_extensions(path, key, tz):
    """{id: deadline} from a CSV with columns id and deadline, each read by
    the deadline rule."""
    return read_each(path, key, ["id", "deadline"], "extension",
                     lambda line, row: courserecord.deadline(
                         row["deadline"], tz, "%s: line %d: deadline" % (path, line)))


def read_decisions(path, key):
    """{id: latepolicy.Decision} from a CSV with columns id, decision,
    percent and reason (the server's decisions.csv)."""
    def decision(line, row):
        try:
            return latepolicy.decision(row["decision"], row["percent"], row["reason"])
        except ValueError as e:
            raise Refused("%s: line %d: %s" % (path, line, e)) from None
    return read_each(path, key, ["id", "decision", "percent", "reason"], "decision",
                     decision)


def read_hint_costs(path, key):
    """{id: Decimal percent} from a CSV with columns id and percent: what
    the hints each learner took cost (the server's hints.csv)."""
    def cost(line, row):
        try:
            value = Decimal(row["percent"].strip())
        except InvalidOperation:
            value = None
        if value is None or not value.is_finite() or not 0 <= value <= 100:
            raise Refused("%s: line %d: %r is no percent from 0 to 100"
                          % (path, line, row["percent"]))
        return value
    return read_each(path, key, ["id", "percent"], "hints' cost", cost)


def read_each(path, key, columns, what, value):
    """{id: value(line, row)} of a CSV of one row per learner; every
    problem said at once, one line each."""
    finder = Finder(key.learners)
    own, problems = {}, []
    for line, row in table.read(path, columns):
        ident = finder.find(row["id"])
        try:
            moment = value(line, row)
        except Refused as e:
            problems.append(str(e))
            continue
        if ident is None:
            hint = finder.hint(row["id"])
            problems.append("%s: line %d: %r is not a learner of the set%s"
                            % (path, line, row["id"],
                               "; did you mean %r?" % hint if hint else ""))
        elif ident in own:
            problems.append("%s: line %d: a second %s for %r" % (path, line, what, ident))
        else:
            own[ident] = moment
    if problems:
        raise Refused("\n".join(problems))
    return own
