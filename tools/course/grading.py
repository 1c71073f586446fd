"""Grading a set's hand-ins: the answer key and what lies beside it, hand-ins
as forms export them (CSV, TSV, Microsoft Forms' .xlsx), their times, the
deadline and single learners' extensions, the rule of what counts, near
misses, and the owner of every message."""

import io
import json
import os
import re
import unicodedata
from datetime import datetime, time, timedelta, timezone as fixed
from pathlib import Path

from . import table
from .platforms import Finder, Learner
from .table import Refused, fold

ZERO_WIDTH = {"\u200b", "\u200c", "\u200d", "\u2060", "\ufeff"}
QUOTES = ('""', "''", "``", "\u201c\u201d", "\u2018\u2019", "\u00ab\u00bb",
          "\u201e\u201c", "\u201a\u2018")
NO_HINT = ""
MAX_ROWS = 1000000
# A date with slashes, dots or dashes, then a time, as Google Forms and
# spreadsheets write them: 12/3/2024 9:07:00, 03.12.2024 09:07,
# 2024/12/03 9:07:00 PM GMT+1.
LOCAL = re.compile(r"""(\d{1,4})([/.-])(\d{1,2})[/.-](\d{1,4}),?
    (?:[ T]+(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?\s*([AaPp]\.?[Mm]\.?)?)?
    \s*(Z|(?:GMT|UTC)?\s*(?:([+-])(\d{1,2})(?::?(\d{2}))?)?)$""", re.X)


class Key:
    """A set's answer key: messages by learner in the key's order, the
    messages of learners taken out, the learners' other ids, course.json."""

    def __init__(self, path, messages, removed, learners, course, warnings):
        self.path, self.messages, self.removed = path, messages, removed
        self.learners, self.course, self.warnings = learners, course, warnings
        self.owner = {m: i for i, m in list(removed.items()) + list(messages.items())}


GRADES_HEADER = ["id", "answer", "correct", "note"]


class Result:
    def __init__(self, rows, scores, warnings, summary, copies):
        self.rows = rows            # [[id, answer, correct, note]], the key's order
        self.scores = scores        # {id: True | False | None (nothing counted)}
        self.warnings = warnings    # one line each
        self.summary = summary      # one line
        self.copies = copies        # [(submitter, owner, time, where)]


def grades_rows(result):
    """Rows of grades.csv.  Learners wrote the answers: they are kept from
    running as formulas; ids stay as they are, or they would no longer
    match."""
    return [[i, table.neutral(a), c, table.neutral(n)] for i, a, c, n in result.rows]


def read_answers(path, required=True):
    """{id: message} of an answers.csv; {} when it is optional and absent."""
    if not required and not os.path.lexists(path):
        return {}
    messages = {}
    for line, row in table.read(path, ["id", "message"]):
        if not row["id"] or row["id"] in messages:
            raise Refused("%s: line %d: %s id" % (
                path, line, "a repeated" if row["id"] else "no"))
        messages[row["id"]] = row["message"]
    return messages


def load_key(answers_path):
    """The Key of a set from its answers.csv and, when present beside it,
    learners.csv, removed.csv and course.json."""
    path, warnings = Path(answers_path), []
    messages = read_answers(path)
    try:
        if path.stat().st_mode & 0o077:
            warnings.append("%s: others can read the answer key; chmod 600 %s"
                            % (path, path))
    except OSError:
        pass
    removed = read_answers(path.with_name("removed.csv"), required=False)
    others = {}
    beside = path.with_name("learners.csv")
    if os.path.lexists(beside):
        for line, row in table.read(beside, ["id", "email", "login", "number"]):
            others[row["id"]] = {k: row[k] for k in ("email", "login", "number")
                                 if row[k]}
    course = {}
    beside = path.with_name("course.json")
    if os.path.lexists(beside):
        try:
            course = json.loads(table.slurp(beside).decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise Refused("%s: not JSON: %s" % (beside, e)) from None
        if not isinstance(course, dict):
            raise Refused("%s: not a JSON object" % beside)
        for field in ("deadline", "timezone"):
            if not isinstance(course.get(field), (str, type(None))):
                raise Refused("%s: %s is not a string" % (beside, field))
    learners = [Learner(i, others.get(i, {}), 0) for i in messages]
    return Key(path, messages, removed, learners, course, warnings)


# --- answers ---

def clean(answer):
    """An answer as it counts: without surrounding blanks, zero-width
    characters or surrounding quotes; NFC; case kept."""
    text = "".join(c for c in answer if c not in ZERO_WIDTH)
    text = unicodedata.normalize("NFC", text).strip()
    while len(text) >= 2 and text[0] + text[-1] in QUOTES:
        text = text[1:-1].strip()
    return text


def one_off(a, b):
    """True when a and b differ by one character: changed, added or taken."""
    if abs(len(a) - len(b)) > 1 or a == b:
        return False
    i = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return a[i + 1:] == b[i + 1:] or a[i:] == b[i + 1:] or a[i + 1:] == b[i:]


def near_miss(answer, message):
    """Why `answer` nearly is `message`, or None."""
    if answer.casefold() == message.casefold():
        return "only case differs"
    if answer.replace(" ", "_") == message or \
            answer.replace(" ", "_").casefold() == message.casefold():
        return "spaces for underscores"
    if one_off(answer, message):
        return "one character off"
    return None


def counted(handins, message, deadline):
    """THE rule: of a learner's hand-ins, (when, answer, ...) items in the
    order they were made, the one that counts: the first correct one before
    the deadline, else the last one before it; None when there is none.
    Later ones are late and never count.  `when` and `deadline` compare
    (times, or file order with no deadline)."""
    on_time = [h for h in handins if deadline is None or h[0] <= deadline]
    right = [h for h in on_time if clean(h[1]) == message]
    if right:
        return right[0]
    return on_time[-1] if on_time else None


# --- times ---

def zone(name, told="--timezone"):
    """A time zone by its IANA name; None is the machine's own."""
    if name is None:
        return None
    try:
        from zoneinfo import ZoneInfo
        return ZoneInfo(name)
    except (ValueError, OSError, LookupError) as e:
        raise Refused("%s %s: not a time zone this machine knows (%s)"
                      % (told, name, type(e).__name__)) from None


def course_zone(course):
    return zone(course.get("timezone"), "course.json: timezone")


def course_deadline(course, tz=None):
    """course.json's deadline, read in its zone (or `tz`), or None."""
    text = course.get("deadline")
    if not text:
        return None
    try:
        return when(text, tz or course_zone(course), end_of_day=True)
    except ValueError:
        raise Refused("course.json: deadline %r: not an ISO 8601 time" % text) from None


def aware(moment, tz):
    if moment.tzinfo is not None:
        return moment
    return moment.replace(tzinfo=tz) if tz else moment.astimezone()


def when(text, tz, end_of_day=False):
    """An ISO 8601 time, read in `tz` when it has no offset; a date alone is
    the end of that day when `end_of_day`.  Raises ValueError."""
    text = text.strip()
    moment = datetime.fromisoformat(text.replace(" Z", "Z"))
    if end_of_day and re.fullmatch(r"\d{4}-?\d{2}-?\d{2}", text):
        moment = datetime.combine(moment.date(), time.max)
    return aware(moment, tz)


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
        return when(value, tz)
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


# --- hand-ins ---

def cell_text(value):
    if value is None:
        return ""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return value if isinstance(value, (str, datetime)) else str(value)


def read_xlsx(path, data):
    """(header, [(row, cells)]) of a workbook's first sheet."""
    try:
        import openpyxl
    except ImportError:
        raise Refused("%s: reading .xlsx needs Debian's python3-openpyxl" % path) from None
    out, header = [], None
    try:
        book = openpyxl.load_workbook(io.BytesIO(data), read_only=True, data_only=True)
        for n, row in enumerate(book.worksheets[0].iter_rows(values_only=True), 1):
            if n > MAX_ROWS:
                raise Refused("%s: over %d rows; not a course's file" % (path, MAX_ROWS))
            cells = [cell_text(v) for v in row]
            if any(isinstance(c, str) and len(c) > table.MAX_FIELD for c in cells):
                raise Refused("%s: row %d: a field over %d characters"
                              % (path, n, table.MAX_FIELD))
            if header is None:
                if any(isinstance(c, datetime) or c.strip() for c in cells):
                    header = [str(c).strip() for c in cells]
            else:
                out.append((n, cells))
    except Refused:
        raise
    except Exception as e:      # a damaged workbook fails in many ways
        raise Refused("%s: not a workbook this tool can read (%s)"
                      % (path, e or type(e).__name__)) from None
    if header is None:
        raise Refused("%s: no header row" % path)
    return header, out


def read_handins(path):
    """(header, rows, where) of a hand-ins file: rows [(n, cells)], `where`
    the word for a row's place."""
    data = table.slurp(path)
    if data.startswith(b"PK\x03\x04"):
        header, rows = read_xlsx(path, data)
        return header, rows, "row"
    sheet = table.load(path, hint=NO_HINT)
    return sheet.header, sheet.rows, "line"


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


def grade(key, submissions_path, id_column=None, answer_column=None,
          time_column=None, deadline=None, extensions=None, timezone=None,
          time_format=None):
    """The Result of grading a hand-ins file against a Key.  Refused for
    what stops grading: the columns, the options, a file it cannot read."""
    path = submissions_path
    tz = zone(timezone) if timezone else course_zone(key.course)
    told = deadline is not None
    if told:
        try:
            deadline = when(deadline, tz, end_of_day=True)
        except ValueError:
            raise Refused("--deadline %r: not an ISO 8601 time" % deadline) from None
    else:
        deadline = course_deadline(key.course, tz)
    header, rows, place = read_handins(path)
    at_id = column(header, id_column or "id", "--id-column", path, "the learners' ids")
    at_answer = column(header, answer_column or "answer", "--answer-column", path,
                       "the answers")
    at_time = None if time_column is None else column(
        header, time_column, "--time-column", path, "the times")
    warnings = list(key.warnings)
    if deadline is not None and at_time is None:
        if told:
            raise Refused("--deadline needs --time-column: %s has no times to "
                          "judge by" % path)
        warnings.append("%s: no --time-column, so the deadline of course.json "
                        "is not applied" % path)
        deadline = None
    if extensions and at_time is None:
        raise Refused("--extensions needs --time-column: %s has no times to "
                      "judge by" % path)
    finder, removed = Finder(key.learners), Finder(
        [Learner(i, {}, 0) for i in key.removed])
    own = read_extensions(extensions, finder, tz) if extensions else {}

    # The ids: a column most of whose values name nobody is not an id column.
    values = [cells[at_id].strip() for _, cells in rows
              if at_id < len(cells) and cells[at_id].strip()]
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

    handins, left = {}, {}

    def leave(n, why, reason):
        warnings.append("%s: %s %d: %s; left out" % (path, place, n, why))
        left[reason] = left.get(reason, 0) + 1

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
                leave(n, "%r is not a learner of the set" % ident, "unknown id")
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
        handins.setdefault(learner, []).append((moment, answer, n))

    out, scores, copies = [], {}, []
    tally = {"correct": 0, "wrong": 0, "not handed in": 0}
    late_count = 0
    for ident, message in key.messages.items():
        mine = sorted(handins.get(ident, []), key=lambda h: (h[0], h[2])) \
            if at_time is not None else handins.get(ident, [])
        due = own.get(ident, deadline)
        chosen = counted(mine, message, due)
        notes = []
        for h in mine:
            owner = key.owner.get(clean(h[1]))
            if owner is not None and owner != ident:
                copies.append((ident, owner, h[0] if at_time is not None else None,
                               "%s %d" % (place, h[2])))
        late = [h for h in mine if due is not None and h[0] > due]
        late_count += len(late)
        if chosen is None:
            scores[ident] = None
            tally["not handed in"] += 1
            out.append([ident, "", "", late_note(late, message)])
            continue
        answer = clean(chosen[1])
        right = answer == message
        scores[ident] = right
        tally["correct" if right else "wrong"] += 1
        owner = key.owner.get(answer)
        if not right and owner is not None:
            notes.append("the message of %s" % owner)
        elif not right:
            why = near_miss(answer, message)
            if why:
                notes.append("near miss: %s" % why)
        if late:
            notes.append(late_note(late, message))
        if len(mine) > 1:
            notes.append("%d hand-ins" % len(mine))
        out.append([ident, answer, 1 if right else 0, "; ".join(n for n in notes if n)])

    summary = "%d learners: %s" % (len(key.messages), ", ".join(
        "%d %s" % (v, k) for k, v in tally.items()))
    extra = ["%d hand-ins" % sum(len(v) for v in handins.values())]
    if late_count:
        extra.append("%d late, not counted" % late_count)
    if copies:
        extra.append("%d another learner's message" % len(copies))
    if left:
        extra.append("left out: %s" % ", ".join("%d %s" % (v, k) for k, v in left.items()))
    summary += " (%s)" % "; ".join(extra)
    return Result(out, scores, warnings, summary, copies)


def late_note(late, message):
    if not late:
        return ""
    right = any(clean(h[1]) == message for h in late)
    return "late, not counted: %d hand-in%s%s" % (
        len(late), "" if len(late) == 1 else "s", " (one correct)" if right else "")


def read_extensions(path, finder, tz):
    """{id: deadline} from a CSV with columns id and deadline."""
    own, problems = {}, []
    for line, row in table.read(path, ["id", "deadline"]):
        ident = finder.find(row["id"])
        try:
            moment = when(row["deadline"], tz, end_of_day=True)
        except ValueError:
            problems.append("%s: line %d: %r is not an ISO 8601 time"
                            % (path, line, row["deadline"]))
            continue
        if ident is None:
            problems.append("%s: line %d: %r is not a learner of the set"
                            % (path, line, row["id"]))
        elif ident in own:
            problems.append("%s: line %d: a second extension for %r" % (path, line, ident))
        else:
            own[ident] = moment
    if problems:
        raise Refused("\n".join(problems))
    return own
