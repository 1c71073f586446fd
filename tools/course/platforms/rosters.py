"""Rosters as the course platforms export them (shapes.py knows the
shapes): the learners of a platform's file by the column that names them,
with their other ids; the rows that are no learners, the staff and the
learners no longer in the course left out and named; and the learners
found in a platform's file by any of their ids."""

import unicodedata

from ..tables import table
from ..errors import Refused
from ..sets.courseset import Learner
from .shapes import (ID_WORDS, LEARNER_ROLES, NAMES, NOT_IN_COURSE, OTHER, SHAPES, STAFF,
                     STAFF_ROLES, FIRST, LAST, index_of, shape_of)
from ..tables.table import fold

MAX_ID = 256
NAMED = 5                       # left-out learners a summary names, per reason


class Roster:
    def __init__(self, platform, column, learners, left_out, notes, path, title="",
                 place="line", left_names=None):
        self.platform, self.platform_name = platform, NAMES[platform]
        if place == "row":      # a workbook's, not a CSV file's
            self.platform_name = self.platform_name.replace("CSV", "workbook")
        self.column, self.learners = column, learners
        self.left_out, self.notes, self.path = left_out, notes, path
        self.left_names = left_names or {}      # {reason: [id]}: staff, the gone
        self.title = title          # where the header is, when rows are above it

    def summary(self):
        n = len(self.learners)
        out = "%s: %d learner%s by %s%s" % (self.platform_name, n,
                                           "" if n == 1 else "s", self.column,
                                           self.title)
        if self.left_out:
            out += " (left out: %s)" % ", ".join(map(self.left, self.left_out.items()))
        return out

    def left(self, item):
        reason, count = item
        out = reason if count == 1 else "%s ×%d" % (reason, count)
        names = self.left_names.get(reason)
        if names:
            out += " [%s%s]" % (", ".join(names[:NAMED]),
                                ", …" if len(names) > NAMED else "")
        return out


def bare(value, decoration=""):
    value = unicodedata.normalize("NFC", value.strip())
    if decoration and value.startswith(decoration):
        value = value[len(decoration):].strip()
    return value


def same(kind, a, b):
    return a.casefold() == b.casefold() if kind == "email" else a == b


def role_reason(values, roles):
    """None for a learner's roles, else why the row is left out; `roles` the
    folded learners' roles the instructor named, or None."""
    folded = [fold(v) for v in values if v.strip()]
    learner = roles if roles is not None else LEARNER_ROLES
    if any(v in learner for v in folded):
        return None
    return "role %s" % values[0].strip() if folded else "no role"


def row_reason(shape, cells, header, roles=None):
    """Why a row of a platform's file is no learner's (an empty row, a row
    the platform adds, staff, a learner no longer in the course), or None;
    `cells` padded to the folded `header`."""
    if not any(c.strip() for c in cells):
        return "empty row"
    why = shape.skip(cells, header) if shape.skip else None
    if why is None and shape.gone is not None:
        names, values = shape.gone
        i = index_of(header, names)
        if i is not None and fold(cells[i]) in values:
            why = NOT_IN_COURSE
    if why is None and shape.roles is not None:
        i = index_of(header, shape.roles)
        if i is not None:
            why = role_reason(cells[i].split(","), roles)
    return why


def own_encoding(sheet, shape, header, quotes=False):
    """The sheet read again in the encoding its platform exports in, when
    it is not UTF-8 and that is not the one guessed."""
    if not (sheet.assumed and shape and shape.encoding and sheet.place == "line"):
        return sheet
    again = table.load(sheet.path, shape.encoding, header=header, quotes=quotes)
    again.assumed = True
    return again


def is_header(id_column=None):
    """The test of a row that is a header: a platform's, or one holding the
    column named."""
    def test(cells):
        folded = [fold(c) for c in cells]
        return shape_of(folded) is not None or (
            id_column is not None and fold(id_column) in folded)
    return test


def title(sheet):
    """Where the header is, when rows are above it, naming them."""
    named = [" ".join(c.strip() for c in cells if c.strip())
             for _, cells in sheet.above]
    named = ["`%s`" % (n if len(n) <= 40 else n[:39] + "…") for n in named if n]
    return ", header on %s %d below %s" % (sheet.place, sheet.header_line,
                                           ", ".join(named)) if named else ""


class Reading:
    """One roster as it is read: its sheet and shape, where each column is,
    the rows kept, those left out, and the problems found so far."""

    def __init__(self, path, sheet, shape, roles):
        self.path, self.sheet, self.shape = path, sheet, shape
        self.header = [fold(c) for c in sheet.header]
        self.index = {}
        for i, name in enumerate(self.header):
            self.index.setdefault(name, i)
        self.wanted = None if roles is None else {fold(r) for r in roles}
        self.rows, self.left, self.people = [], {}, {}
        self.problems, self.notes = [], []
        self.place = "%s: %s %d" % (path, sheet.place, sheet.header_line)

    def leave(self, reason, cells=None):
        self.left[reason] = self.left.get(reason, 0) + 1
        if cells is not None:
            self.people.setdefault(reason, []).append(cells)

    def where(self, line):
        return "%s: %s %d" % (self.path, self.sheet.place, line)


def sort_rows(r):
    """Rows into learners' and those left out; roles this tool does not
    know are problems, unless the instructor named the learners' roles."""
    unknown = {}
    roles_at = index_of(r.header, r.shape.roles) if r.shape.roles else None
    for line, cells in r.sheet.rows:
        cells = cells + [""] * (len(r.header) - len(cells))
        if roles_at is not None and r.wanted is None:
            for v in cells[roles_at].split(","):
                if v.strip() and fold(v) not in LEARNER_ROLES | STAFF_ROLES:
                    unknown.setdefault(v.strip(), line)
        why = row_reason(r.shape, cells, r.header, r.wanted)
        if why is None:
            r.rows.append((line, cells))
        else:
            person = why.startswith("role ") or why in (NOT_IN_COURSE, STAFF)
            r.leave(why, cells if person else None)
    for value, line in unknown.items():
        r.problems.append("%s: role %r is not one this tool knows; name the "
                          "learners' roles with --role" % (r.where(line), value))


def choose_column(r, named):
    """The folded id column: the one named, else the first of the
    platform's that every learner has filled, else its first."""
    if named is not None:
        return fold(named)
    present = [next(n for n in names if n in r.index) for names in r.shape.ids
               if any(n in r.index for n in names)]
    if not present:
        raise Refused("%s: a %s without %s; name the learners' column "
                      "with --id-column (columns: %s)"
                      % (r.place, r.shape.name, " or ".join("`%s`" % names[0] for names
                                                          in r.shape.ids),
                         r.sheet.columns()))
    return next((c for c in present if all(
        bare(cells[r.index[c]], r.shape.decoration) for _, cells in r.rows)),
        present[0])


def person(r, cells, column):
    """How a left-out row is named: its id, else its name."""
    ident = bare(cells[r.index[column]], r.shape.decoration)
    if ident:
        return ident
    names = (index_of(r.header, FIRST), index_of(r.header, LAST))
    return " ".join(cells[i].strip() for i in names
                    if i is not None and cells[i].strip()) or "?"


def learners_of(r, column, skip_blank_ids):
    """The Learners of the kept rows by `column`; repeated rows merged."""
    name = r.sheet.header[r.index[column]]
    others = {kind: next(r.index[n] for n in names if n in r.index)
              for kind, names in r.shape.others.items()
              if any(n in r.index for n in names)}
    learners, first, merged = [], {}, []
    for line, cells in r.rows:
        ident = bare(cells[r.index[column]], r.shape.decoration)
        if not ident:
            if skip_blank_ids:
                r.leave("blank id")
            else:
                r.problems.append("%s: no `%s` on a row with data (--skip-blank-ids "
                                  "leaves such rows out)" % (r.where(line), name))
            continue
        why = id_problem(ident)
        if why:
            r.problems.append("%s: %s" % (r.where(line), why))
            continue
        mine = {kind: bare(cells[i], r.shape.decoration) for kind, i in others.items()}
        mine = {k: v for k, v in mine.items() if v}
        if ident not in first:
            first[ident] = Learner(ident, mine, line)
            learners.append(first[ident])
        elif merge(r, first[ident], mine, line):
            merged.append("%s %d (as %s %d)" % (r.sheet.place, line, r.sheet.place,
                                                 first[ident].line))
    if merged:
        r.notes.append("%s: %d repeated row%s merged: %s"
                       % (r.path, len(merged), "" if len(merged) == 1 else "s",
                          ", ".join(merged[:10]) + (", ..." if len(merged) > 10 else "")))
    return learners


def merge(r, earlier, mine, line):
    """Whether a repeated row merges into the learner's first; a problem
    when its other ids differ."""
    clash = [k for k in mine if k in earlier.others
             and not same(k, mine[k], earlier.others[k])]
    if clash:
        r.problems.append("%s: id %r is on %s %d with another %s (%s there, %s here)"
                          % (r.where(line), earlier.id, r.sheet.place, earlier.line,
                             clash[0], earlier.others[clash[0]], mine[clash[0]]))
        return False
    for k, v in mine.items():
        earlier.others.setdefault(k, v)
    return True


def read_roster(path, id_column=None, encoding=None, roles=None,
                skip_blank_ids=False, sheet_name=None):
    """The learners of a roster as a platform exports it, from CSV or a
    workbook's sheet (the first, or `sheet_name`); `roles` the role values
    that are learners' (default: the platforms' learner roles).  Refused
    with every problem, one per line."""
    named = id_column
    sheet = table.load(path, encoding, header=is_header(named), sheet=sheet_name)
    found = shape_of([fold(c) for c in sheet.header])
    sheet = own_encoding(sheet, found, is_header(named))
    r = Reading(path, sheet, found or OTHER, roles)
    if found is None and named is None:
        raise Refused("%s: not a roster this tool knows, and no `id` column "
                      "(columns: %s); name the learners' column with --id-column"
                      % (r.place, sheet.columns()))
    if named is not None and fold(named) not in r.index:
        raise Refused("%s: no column `%s` (columns: %s)"
                      % (r.place, named, sheet.columns()))
    if roles is not None and index_of(r.header, r.shape.roles or ()) is None:
        raise Refused("%s: --role %s: the roster has no column of roles (columns: %s)"
                      % (r.place, ", ".join(roles), sheet.columns()))
    sort_rows(r)
    column = choose_column(r, named)
    name = sheet.header[r.index[column]]
    if r.header.count(column) > 1:
        raise Refused("%s: the header has more than one `%s` column" % (r.place, name))
    try:
        table.ascii_or_refuse(sheet, name, [(line, cells[r.index[column]])
                                            for line, cells in r.rows])
    except Refused as e:
        r.problems.append(str(e))
    learners = learners_of(r, column, skip_blank_ids)
    if r.problems:
        raise Refused("\n".join(r.problems))
    if not learners:
        raise Refused("%s: no learners" % path)
    if r.shape.team_note and index_of(r.header, r.shape.roles or ()) is None:
        r.notes.append(r.shape.team_note % path)
    if sheet.assumed:
        r.notes.insert(0, "%s: not UTF-8; read as %s (its `%s` column is "
                          "plain ASCII)" % (path, table.ENCODINGS.get(sheet.encoding,
                                                                      sheet.encoding), name))
    names = {why: [person(r, cells, column) for cells in rows]
             for why, rows in r.people.items()}
    return Roster(r.shape.key, name, learners, r.left, r.notes, path, title(sheet),
                  sheet.place, names)


def id_words(column, platform=None):
    """What a learner calls the id a roster's column holds, for a sign-in
    form: their email address, their login, their student number; as the
    roster's platform (its Shape's key) calls it, where its name misleads."""
    name = fold(column or "")
    shape = next((s for s in SHAPES if s.key == platform), None)
    if shape and shape.id_said and name in shape.id_said:
        return shape.id_said[name]
    return next((said for said, words in ID_WORDS if any(w in name for w in words)), None) \
        or ("Your id" if name in ("", "id", "identifier") else "Your id (%s)" % column)


def id_problem(ident):
    """Why `ident` cannot be a learner's id (table.id_problem's reasons, or
    its length), or None."""
    if len(ident) > MAX_ID:
        return "id %s is over %d characters" % (table.quote(ident), MAX_ID)
    why = table.id_problem(ident)
    return why and "id %s %s" % (table.quote(ident), why)


def near(value):
    """A value without case, a leading `#` or leading zeros, for hints."""
    return fold(value).lstrip("#").strip().lstrip("0")


class Finder:
    """Learners found by any of their ids: the id exactly, else after NFC
    and case folding, else an other id (emails without case).  A value that
    would name two learners names none."""

    def __init__(self, learners):
        self.exact, self.folded, self.other, self.near = {}, {}, {}, {}
        for learner in learners:
            self.exact[learner.id] = learner.id
            self.folded.setdefault(fold(learner.id), set()).add(learner.id)
            for value in learner.others.values():
                self.other.setdefault(fold(value), set()).add(learner.id)
            for value in [learner.id] + list(learner.others.values()):
                self.near.setdefault(near(value), set()).add(learner.id)

    def find(self, value):
        value = unicodedata.normalize("NFC", value.strip())
        if value in self.exact:
            return value
        for ids in (self.folded.get(fold(value)), self.other.get(fold(value))):
            if ids and len(ids) == 1:
                return next(iter(ids))
        return None

    def hint(self, value):
        """The one learner that a value naming nobody likely means: one of
        their ids but for a leading `#`, lost leading zeros or case; else
        None."""
        ids = self.near.get(near(value)) if near(value) else None
        if self.find(value) is None and ids and len(ids) == 1:
            return next(iter(ids))
        return None
