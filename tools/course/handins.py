"""Hand-ins as forms export them (CSV, TSV in any encoding the roster
reader takes, Microsoft Forms' .xlsx), read into the grader's records: the
columns, the learners' ids matched against the answer key, and times as
Google Forms, spreadsheets and ISO 8601 write them, with day/month order
decided once per file.  Rows it cannot take are left out with a warning
naming their line, never stopping the grading."""

import re
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone as fixed

from . import courserecord, table
from .grading import HandIn, clean
from .rosters import Finder, Learner
from .table import Refused, fold

NO_HINT = ""
# A date with slashes, dots or dashes, then a time, as Google Forms and
# spreadsheets write them: 12/3/2024 9:07:00, 03.12.2024 09:07,
# 2024/12/03 9:07:00 PM GMT+1.
LOCAL = re.compile(r"""(\d{1,4})([/.-])(\d{1,2})[/.-](\d{1,4}),?
    (?:[ T]+(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?\s*([AaPp]\.?[Mm]\.?)?)?
    \s*(Z|(?:GMT|UTC)?\s*(?:([+-])(\d{1,2})(?::?(\d{2}))?)?)$""", re.X)


@dataclass
class Batch:
    """What a file of hand-ins gives the grader."""
    handins: list                                   # [HandIn], in the file's order
    timed: bool                                     # whether the times are real
    warnings: list = field(default_factory=list)
    left: dict = field(default_factory=dict)        # {reason: count}


# --- times ---

def aware(moment, tz):
    return moment if moment.tzinfo is not None else moment.replace(tzinfo=tz)


def local_parts(text):
    m = LOCAL.match(text.strip())
    if not m:
        return None
    a, sep, b, c, hh, mm, ss, ampm, z, sign, oh, om = m.groups()
    return a, sep, b, c, hh, mm, ss, ampm, z, sign, oh, om


def day_first(values, path):
    """Whether a file's d/m/y dates put the day first, decided once from all
    its values; None when no value tells and none needs telling."""
    firsts, seconds = False, False
    ambiguous = None
    for line, text in values:
        p = local_parts(text) if isinstance(text, str) else None
        if not p or len(p[0]) == 4 or p[1] == ".":
            continue
        a, b = int(p[0]), int(p[2])
        firsts |= a > 12
        seconds |= b > 12
        if a <= 12 and b <= 12 and a != b:
            ambiguous = ambiguous or (line, text)
    if firsts and seconds:
        raise Refused("%s: its dates are written both day first and month first; "
                      "name the order with --time-format" % path)
    if firsts or seconds:
        return firsts
    if ambiguous:
        raise Refused("%s: line %d: every date could be day/month or month/day "
                      "(%r); name the order with --time-format, e.g. "
                      "--time-format '%%d/%%m/%%Y %%H:%%M:%%S'"
                      % (path, ambiguous[0], ambiguous[1]))
    return None


def hand_in_time(value, tz, first, time_format):
    """A hand-in's time, aware; ValueError when it is not one."""
    if isinstance(value, datetime):
        return aware(value, tz)
    if time_format:
        return aware(datetime.strptime(value.strip(), time_format), tz)
    p = local_parts(value)
    if p is None:
        return aware(datetime.fromisoformat(value.strip().replace("Z", "+00:00")), tz)
    a, sep, b, c, hh, mm, ss, ampm, z, sign, oh, om = p
    if len(a) == 4:
        y, mo, d = int(a), int(b), int(c)
    else:
        y = int(c) + (2000 if len(c) <= 2 else 0)
        d, mo = (int(a), int(b)) if (first or sep == ".") else (int(b), int(a))
    h = int(hh or 0)
    if ampm:
        if not 1 <= h <= 12:
            raise ValueError("hour %d with %s" % (h, ampm))
        h = h % 12 + (12 if ampm[0] in "pP" else 0)
    moment = datetime(y, mo, d, h, int(mm or 0), int(ss or 0))
    if z == "Z" or (z and z.strip() in ("GMT", "UTC")):
        return moment.replace(tzinfo=fixed.utc)
    if sign:
        offset = timedelta(hours=int(oh), minutes=int(om or 0))
        return moment.replace(tzinfo=fixed(offset if sign == "+" else -offset))
    return aware(moment, tz)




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



def read(path, key, id_column=None, answer_column=None, time_column=None, tz=None,
         time_format=None):
    """The Batch of a hand-ins file against a courseset.Key.  Refused for
    what stops grading: the columns, a file it cannot read, an id column
    that names nobody."""
    header, rows, place = read_handins(path)
    at_id = column(header, id_column or "id", "--id-column", path, "the learners' ids")
    at_answer = column(header, answer_column or "answer", "--answer-column", path,
                       "the answers")
    at_time = None if time_column is None else column(
        header, time_column, "--time-column", path, "the times")
    finder, removed = Finder(key.learners), Finder(
        [Learner(i, {}, 0) for i in key.removed])

    # The ids: a column most of whose values name nobody is not an id column.
    values = [cells[at_id].strip() for _, cells in rows
              if at_id < len(cells) and isinstance(cells[at_id], str)
              and cells[at_id].strip()]
    strangers = [v for v in values if finder.find(v) is None and removed.find(v) is None]
    if values and len(strangers) * 2 > len(values):
        raise Refused("%s: `%s` does not name the set's learners (%d of %d values "
                      "are none of them: a response number?); name the learners' "
                      "column with --id-column (columns: %s)%s"
                      % (path, header[at_id], len(strangers), len(values),
                         ", ".join("`%s`" % h for h in header if h),
                         "" if any(l.others for l in key.learners) else
                         "; the set keeps no other ids (no learners.csv) to match"))
    first = None
    if at_time is not None and not time_format:
        first = day_first([(n, cells[at_time]) for n, cells in rows
                           if at_time < len(cells)], path)
    batch = Batch([], at_time is not None)

    def leave(n, why, reason):
        batch.warnings.append("%s: %s %d: %s; left out" % (path, place, n, why))
        batch.left[reason] = batch.left.get(reason, 0) + 1

    for order, (n, cells) in enumerate(rows):
        cells = list(cells) + [""] * (len(header) - len(cells))
        if not any(isinstance(c, datetime) or c.strip() for c in cells):
            continue
        ident = cells[at_id].strip() if isinstance(cells[at_id], str) else ""
        answer = cells[at_answer] if isinstance(cells[at_answer], str) else ""
        if not ident:
            leave(n, "no id", "no id")
            continue
        learner = finder.find(ident)
        if learner is None:
            if removed.find(ident):
                leave(n, "%r was taken out of the set" % ident, "taken out")
            else:
                hint = finder.hint(ident)
                leave(n, "%r is not a learner of the set%s" % (
                    ident, "; did you mean %r?" % hint if hint else ""), "unknown id")
            continue
        if not clean(answer):
            leave(n, "no answer from %r" % learner, "no answer")
            continue
        moment = order
        if at_time is not None:
            try:
                moment = hand_in_time(cells[at_time], tz, first, time_format)
            except (ValueError, OverflowError):
                leave(n, "no time this tool can read (%r)" % str(cells[at_time]),
                      "no time")
                continue
        batch.handins.append(HandIn(learner, moment, answer, "%s %d" % (place, n)))
    return batch


def read_extensions(path, key, tz):
    """{id: deadline} from a CSV with columns id and deadline, each read by
    the deadline rule."""
    finder = Finder(key.learners)
    own, problems = {}, []
    for line, row in table.read(path, ["id", "deadline"]):
        ident = finder.find(row["id"])
        try:
            moment = courserecord.parse(row["deadline"], tz)
        except (ValueError, OverflowError):
            problems.append("%s: line %d: %r is not an ISO 8601 time"
                            % (path, line, row["deadline"]))
            continue
        if ident is None:
            hint = finder.hint(row["id"])
            problems.append("%s: line %d: %r is not a learner of the set%s"
                            % (path, line, row["id"],
                               "; did you mean %r?" % hint if hint else ""))
        elif ident in own:
            problems.append("%s: line %d: a second extension for %r" % (path, line, ident))
        else:
            own[ident] = moment
    if problems:
        raise Refused("\n".join(problems))
    return own
