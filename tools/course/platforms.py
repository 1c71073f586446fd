"""Course platforms' files, the one place that knows their shapes: a roster
as each platform exports it (which column names a learner, which rows are
not learners), and the learners found in a platform's file by any of their
ids."""

import re
import unicodedata
from decimal import Decimal

from . import table
from .table import Refused, fold

# Column names as the platforms write them, in the languages recognised
# (English; Moodle's German and French too).  Keys are folded names.
FIRST = ("first name", "vorname", "prénom")
LAST = ("last name", "surname", "nachname", "nom")
EMAIL = ("email address", "e-mail-adresse", "adresse de courriel", "email",
         "e-mail")
IDNUMBER = ("id number", "id-nummer", "numéro d'identification")
ROLES = ("roles", "rollen", "rôles")
MOODLE_GRADES = ("institution", "department", "abteilung", "département",
                 "last downloaded from this course")

# Role values of a roles column: learners', and others' that are left out.
LEARNER_ROLES = {"student", "learner", "teilnehmer/in", "étudiant"}
OTHER_ROLES = {"teacher", "non-editing teacher", "editing teacher", "manager",
               "course creator", "guest", "no roles", "authenticated user",
               "trainer/in", "trainer/in ohne bearbeitungsrecht", "manager/in",
               "kursersteller/in", "gast", "enseignant", "enseignant non éditeur",
               "gestionnaire", "créateur de cours", "invité"}

NAMES = {
    "plain": "CSV with an id column",
    "github": "GitHub Classroom roster",
    "canvas": "Canvas gradebook export",
    "moodle-grades": "Moodle grades export",
    "moodle-participants": "Moodle participants download",
    "moodle-worksheet": "Moodle assignment grading worksheet",
    "google": "Google Classroom grades download",
    "blackboard": "Blackboard gradebook download",
    "brightspace": "Brightspace grades export",
    "other": "CSV",
}
FORMULA = ("=", "+", "-", "@", "\t", "\r")
MAX_ID = 256


class Learner:
    """One learner of a roster: `id` as the platform writes it without its
    decoration, NFC; `others` the row's other ids by kind ("login", "email",
    "number"), present only when filled; `line` of the row."""

    def __init__(self, ident, others, line):
        self.id, self.others, self.line = ident, others, line

    @property
    def email(self):
        return self.others.get("email")

    def __repr__(self):
        return "Learner(%r, %r, %d)" % (self.id, self.others, self.line)


class Roster:
    def __init__(self, platform, column, learners, left_out, notes, path, title="",
                 place="line"):
        self.platform, self.platform_name = platform, NAMES[platform]
        if place == "row":      # a workbook's, not a CSV file's
            self.platform_name = self.platform_name.replace("CSV", "workbook")
        self.column, self.learners = column, learners
        self.left_out, self.notes, self.path = left_out, notes, path
        self.title = title          # where the header is, when rows are above it

    def summary(self):
        n = len(self.learners)
        out = "%s: %d learner%s by %s%s" % (self.platform_name, n,
                                           "" if n == 1 else "s", self.column,
                                           self.title)
        if self.left_out:
            out += " (left out: %s)" % ", ".join(
                r if c == 1 else "%s ×%d" % (r, c) for r, c in self.left_out.items())
        return out


class Shape:
    """What a platform's header says: the columns that may name a learner, in
    the order to prefer them; the columns of other ids; the column of roles;
    which rows are not learners; the decoration of its ids."""

    def __init__(self, platform, ids, others, roles=None, skip=None,
                 decoration=""):
        self.platform, self.ids, self.others = platform, ids, others
        self.roles, self.skip, self.decoration = roles, skip, decoration


def at(header, names):
    """Index of the first column whose folded name is among `names`."""
    return next((i for i, h in enumerate(header) if h in names), None)


def canvas_skip(cells, header):
    student = cells[0].strip()
    if fold(student) == "points possible":
        return "points row"
    if fold(student) in ("student, test", "test student"):
        return "test student"
    if not student and not cells[1].strip() and any(
            fold(c) in ("manual posting", "muted") for c in cells):
        return "posting row"
    return None


def blackboard_skip(cells, header):
    # "Student Preview" makes a user of its own, named after the instructor.
    if fold(cells[at(header, ("username",))]).endswith("_previewuser"):
        return "preview user"
    return None


def google_skip(cells, header):
    if cells[at(header, EMAIL)].strip():
        return None
    label = " ".join(fold(c) for c in cells[:2])
    if "class average" in label:
        return "class average row"
    if "points" in label:
        return "points row"
    return "dates row"


def shape(header):
    """The platform of a folded header, or None."""
    def has(*names):
        return at(header, names) is not None

    def name(names):
        i = at(header, names)
        return None if i is None else header[i]

    if len(header) >= 3 and "student" in header[0] and header[1] == "id" and any(
            "section" in c for c in header):
        return Shape("canvas", ["sis login id", "sis user id"],
                     {"login": "sis login id", "number": "sis user id"},
                     skip=canvas_skip)
    if has("identifier") and (has("grade can be changed") or has("maximum grade")):
        email = name(EMAIL)
        return Shape("moodle-worksheet", [c for c in (email, "identifier") if c],
                     {"email": email, "number": name(IDNUMBER), "login": "username",
                      "participant": "identifier"})
    if has("identifier") and has("github_username"):
        return Shape("github", ["identifier"], {"login": "github_username"})
    if has("orgdefinedid") or has("end-of-line indicator"):
        return Shape("brightspace", ["username", "orgdefinedid"],
                     {"login": "username", "number": "orgdefinedid",
                      "email": "email"}, decoration="#")
    if has("username") and has("student id") and (has("last access")
                                                   or has("availability")):
        return Shape("blackboard", ["username"],
                     {"login": "username", "number": "student id", "email": "email"},
                     skip=blackboard_skip)
    if has(*FIRST) and has(*LAST) and has(*EMAIL):
        email = name(EMAIL)
        others = {"email": email, "number": name(IDNUMBER), "login": "username"}
        if has(*ROLES):
            return Shape("moodle-participants", [email], others, roles=name(ROLES))
        if has(*IDNUMBER) or has(*MOODLE_GRADES):
            return Shape("moodle-grades", [email], others)
        if header[0] in LAST:
            return Shape("google", [email], {"email": email}, skip=google_skip)
    if has("id"):
        return Shape("plain", ["id"], generic(header))
    return None


def generic(header):
    """Other ids of a file no platform made, by their common names."""
    i = {kind: at(header, names) for kind, names in (
        ("email", EMAIL), ("login", ("login", "username")),
        ("number", ("number", "student number", "student id") + IDNUMBER))}
    return {kind: header[n] for kind, n in i.items() if n is not None}


def clean(value, decoration=""):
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


def is_header(id_column=None):
    """The test of a row that is a header: a platform's, or one holding the
    column named."""
    def test(cells):
        folded = [fold(c) for c in cells]
        return shape(folded) is not None or (
            id_column is not None and fold(id_column) in folded)
    return test


def title(sheet):
    """Where the header is, when rows are above it, naming them."""
    named = [" ".join(c.strip() for c in cells if c.strip())
             for _, cells in sheet.above]
    named = ["`%s`" % (n if len(n) <= 40 else n[:39] + "…") for n in named if n]
    return ", header on %s %d below %s" % (sheet.place, sheet.header_line,
                                           ", ".join(named)) if named else ""


def read_roster(path, id_column=None, encoding=None, roles=None,
                skip_blank_ids=False, sheet_name=None):
    """The learners of a roster as a platform exports it, from CSV or a
    workbook's sheet (the first, or `sheet_name`); Refused with every
    problem, one per line."""
    sheet = table.load(path, encoding, header=is_header(id_column), sheet=sheet_name)
    at = "%s: %s %d" % (path, sheet.place, sheet.header_line)
    header = [fold(c) for c in sheet.header]
    found = shape(header)
    platform = found.platform if found else "other"
    if found is None and id_column is None:
        raise Refused("%s: not a roster this tool knows, and no `id` column "
                      "(columns: %s); name the learners' column with --id-column"
                      % (at, sheet.columns()))
    found = found or Shape("other", [], generic(header))
    index = {}
    for i, name in enumerate(header):
        index.setdefault(name, i)
    if id_column is not None and fold(id_column) not in index:
        raise Refused("%s: no column `%s` (columns: %s)"
                      % (at, id_column, sheet.columns()))

    problems, notes, left_out, rows = [], [], {}, []
    unknown_roles = {}
    wanted = None if roles is None else {fold(r) for r in roles}

    def leave(reason):
        left_out[reason] = left_out.get(reason, 0) + 1

    for line, cells in sheet.rows:
        cells = cells + [""] * (len(header) - len(cells))
        if not any(c.strip() for c in cells):
            leave("empty row")
            continue
        reason = found.skip(cells, header) if found.skip else None
        if reason is None and found.roles is not None:
            values = cells[index[found.roles]].split(",")
            if wanted is None:
                for v in values:
                    if v.strip() and fold(v) not in LEARNER_ROLES | OTHER_ROLES:
                        unknown_roles.setdefault(v.strip(), line)
            reason = role_reason(values, wanted)
        if reason:
            leave(reason)
        else:
            rows.append((line, cells))

    # The id column: the one named, else the first of the platform's that
    # every learner has filled, else its first.
    present = [c for c in found.ids if c in index]
    if id_column is not None:
        column = fold(id_column)
    elif not present:
        raise Refused("%s: a %s without %s; name the learners' column "
                      "with --id-column (columns: %s)"
                      % (at, NAMES[platform],
                         " or ".join("`%s`" % c for c in found.ids), sheet.columns()))
    else:
        column = next((c for c in present if all(
            clean(cells[index[c]], found.decoration) for _, cells in rows)),
            present[0])
    name = sheet.header[index[column]]
    if header.count(column) > 1:
        raise Refused("%s: the header has more than one `%s` column" % (at, name))
    others = {kind: index[c] for kind, c in found.others.items()
              if c is not None and c in index}

    for value, line in unknown_roles.items():
        problems.append("%s: %s %d: role %r is not one this tool knows; name "
                        "the learners' roles with --role" % (path, sheet.place, line, value))
    learners, first = [], {}
    merged = []
    try:
        table.ascii_or_refuse(sheet, name, [(line, cells[index[column]])
                                            for line, cells in rows])
    except Refused as e:
        problems.append(str(e))
    for line, cells in rows:
        ident = clean(cells[index[column]], found.decoration)
        if not ident:
            if skip_blank_ids:
                leave("blank id")
            else:
                problems.append("%s: %s %d: no `%s` on a row with data "
                                "(--skip-blank-ids leaves such rows out)"
                                % (path, sheet.place, line, name))
            continue
        why = id_problem(ident)
        if why:
            problems.append("%s: %s %d: id %r %s" % (path, sheet.place, line, ident, why))
            continue
        mine = {kind: clean(cells[i], found.decoration) for kind, i in others.items()}
        mine = {k: v for k, v in mine.items() if v}
        if ident in first:
            earlier = first[ident]
            clash = [k for k in mine if k in earlier.others
                     and not same(k, mine[k], earlier.others[k])]
            if clash:
                problems.append("%s: %s %d: id %r is on %s %d with another %s "
                                "(%s there, %s here)"
                                % (path, sheet.place, line, ident, sheet.place,
                                   earlier.line, clash[0],
                                   earlier.others[clash[0]], mine[clash[0]]))
            else:
                for k, v in mine.items():
                    earlier.others.setdefault(k, v)
                merged.append("%s %d (as %s %d)" % (sheet.place, line, sheet.place,
                                                     earlier.line))
            continue
        first[ident] = Learner(ident, mine, line)
        learners.append(first[ident])
    if problems:
        raise Refused("\n".join(problems))
    if not learners:
        raise Refused("%s: no learners" % path)
    if sheet.assumed:
        notes.append("%s: not UTF-8; read as Windows-1252 (its `%s` column is "
                     "plain ASCII)" % (path, name))
    if merged:
        notes.append("%s: %d repeated row%s merged: %s"
                     % (path, len(merged), "" if len(merged) == 1 else "s",
                        ", ".join(merged[:10]) + (", ..." if len(merged) > 10 else "")))
    return Roster(platform, name, learners, left_out, notes, path, title(sheet),
                  sheet.place)


def id_words(column):
    """What a learner calls the id a roster's column holds, for a sign-in
    form: their email address, their login, their student number."""
    name = fold(column or "")
    if any(w in name for w in ("mail", "courriel")):
        return "Your email address"
    if any(w in name for w in ("login", "username", "user name", "benutzer")):
        return "Your login (username)"
    if any(w in name for w in ("number", "nummer", "numéro", "sis user id",
                               "orgdefinedid", "student id", "matrikel")):
        return "Your student number"
    return "Your id" if name in ("", "id", "identifier") else "Your id (%s)" % column


def id_problem(ident):
    """Why `ident` cannot be a learner's id, or None."""
    if ident.startswith(FORMULA):
        return "begins with %r: it would run as a formula wherever the answer " \
               "key is opened" % ident[0]
    if any(unicodedata.category(c) == "Cc" for c in ident):
        return "holds a control character"
    if len(ident) > MAX_ID:
        return "is over %d characters" % MAX_ID
    return None


def loose(value):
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
                self.near.setdefault(loose(value), set()).add(learner.id)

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
        ids = self.near.get(loose(value)) if loose(value) else None
        if self.find(value) is None and ids and len(ids) == 1:
            return next(iter(ids))
        return None


# --- gradebooks written back ---

READ_ONLY = "(read only)"
RECORD = " [record, not for import]"
NO_SCORE = ("", "-")


def rows_of(sheet, found):
    """[(line, cells, why left out or None)] of an export's rows, cells padded."""
    header = [fold(c) for c in sheet.header]
    index = {}
    for i, name in enumerate(header):
        index.setdefault(name, i)
    out = []
    for line, cells in sheet.rows:
        cells = cells + [""] * (len(header) - len(cells))
        why = None
        if not any(c.strip() for c in cells):
            why = "empty row"
        elif found.skip:
            why = found.skip(cells, header)
        if why is None and found.roles is not None:
            why = role_reason(cells[index[found.roles]].split(","), None)
        out.append((line, cells, why))
    return out


def assignment_column(header, platform, assignment, path):
    """Index of the assignment's column, or None when it is to be made."""
    folded = [fold(c) for c in header]
    want = fold(assignment)
    if want in folded:
        return folded.index(want)
    title = {   # the title in the platform's own column names
        "canvas": lambda h: h.rsplit(" (", 1)[0] if h.endswith(")") else None,
        "moodle-grades": lambda h: h.split(": ", 1)[-1].rsplit(" (", 1)[0],
        "blackboard": lambda h: h.split(" [", 1)[0].split(" |", 1)[0],
        "brightspace": lambda h: h.split(" <", 1)[0].rsplit(" points grade", 1)[0]
        if " points grade" in h else None,
    }.get(platform, lambda h: None)
    match = [i for i, h in enumerate(folded) if title(h) == want]
    if len(match) > 1:
        raise Refused("%s: %d columns could be `%s` (%s); name one exactly"
                      % (path, len(match), assignment,
                         ", ".join("`%s`" % header[i] for i in match)))
    return match[0] if match else None


NUMBER = re.compile(r"[0-9]+(?:([.,])([0-9]+))?")


def stated_points(header, at, rows, found):
    """The points of an existing column as the export states them (its
    points row, its header, the worksheet's `Maximum Grade`), or None."""
    said = [c[at] for _, c, why in rows if why == "points row"]
    if found.platform == "moodle-worksheet":
        most = first_index(header, "maximum grade")
        said = [c[most] for _, c, why in rows if not why]
    m = re.search(r"(?:total pts: (?:up to )?|maxpoints:)([0-9]+(?:[.,][0-9]+)?)",
                  fold(header[at]))
    return next((v.strip() for v in said + [m.group(1) if m else ""]
                 if NUMBER.fullmatch(v.strip())), None)


def number_style(column, cells, stated):
    """(decimal mark, decimals) of the export's numbers: the mark its
    numbers use (the column's, the stated points', any), and the decimals
    every number of the column shows, else the stated points' (None when
    they disagree)."""
    def numbers(values):
        return [m for m in map(NUMBER.fullmatch, (v.strip() for v in values)) if m]
    mark = next((m.group(1) for m in numbers(column + [stated or ""] + cells)
                 if m.group(1)), ".")
    shown = {len(m.group(2) or "") for m in numbers(column)}
    if not shown and stated:
        shown = {len(m.group(2) or "") for m in numbers([stated])}
    return mark, shown.pop() if len(shown) == 1 else None


def number(text, style):
    """`text` (points) written in the style, never losing a decimal."""
    mark, decimals = style
    value = Decimal(text.replace(",", "."))
    own = max(0, -value.normalize().as_tuple().exponent)
    places = own if decimals is None else max(decimals, own)
    return format(value, ".%df" % places).replace(".", mark)


def write_gradebook(export_path, assignment, scores, points, overwrite, stream,
                    set_platform=None, learners=None):
    """Write a platform's export back to the binary `stream`, in its own shape
    (separator, encoding, byte order mark, line ends, quoting, the rows above
    its header), with the assignment's column filled: `points` for True, 0
    for False, nothing for None, written as the export writes numbers.  The
    points are `points`, else those the export states, else 1; replacing a
    filled cell (`overwrite`) needs them stated.  `scores` is {learner id:
    True | False | None}; `learners` (Learners) adds their other ids for
    finding them in the export.  Returns the counts of cells written, kept
    (already filled; replaced only with `overwrite`), left empty, locked (a
    worksheet's rows whose grade cannot be changed), of rows without an id,
    of learners found on one side only, and "record": 1 where the platform
    has no grade import (the column is marked as a record, not for
    import)."""
    sheet = table.load(export_path, header=is_header())
    if sheet.place == "row":
        raise Refused("%s: a workbook; download the export as CSV to have it "
                      "written back in its own shape" % export_path)
    found = shape([fold(c) for c in sheet.header])
    if found is None:
        raise Refused("%s: line %d: not an export of a platform this tool knows "
                      "(columns: %s)" % (export_path, sheet.header_line,
                                         sheet.columns()))
    if points is not None and not (NUMBER.fullmatch(points)
                                   and Decimal(points.replace(",", ".")) > 0):
        raise Refused("--points %s: not a number of points above 0" % points)
    header, rows = list(sheet.header), rows_of(sheet, found)
    looked = [first_index(sheet.header, c) for c in
              found.ids + [c for c in found.others.values() if c]]
    looked = [i for i in looked if i is not None]
    if found.platform == "moodle-grades":   # its import refuses a changed course
        drop = first_index(header, "last downloaded from this course")
        if drop is not None:
            header.pop(drop)
            rows = [(line, c[:drop] + c[drop + 1:], why) for line, c, why in rows]
            looked = [i - (i > drop) for i in looked if i != drop]
    stated = None
    if found.platform == "moodle-worksheet":    # one assignment's, in `Grade`
        at = first_index(header, "grade")
        if at is None or first_index(header, "maximum grade") is None:
            raise Refused("%s: a grading worksheet without %s; Moodle takes only "
                          "points back from this tool" % (export_path, "`Grade`"
                          if at is None else "`Maximum Grade` (graded on a scale?)"))
    else:
        at = assignment_column(header, found.platform, assignment, export_path)
    if at is None:
        if found.platform == "blackboard":
            raise Refused("%s: no column `%s`: Blackboard takes grades only into a "
                          "column it made; create it in the Grade Centre, download "
                          "again, and name it with --assignment" % (export_path,
                                                                    assignment))
        at = len(header)
        if found.platform == "canvas":      # before the read-only totals
            row = next((c for _, c, why in rows if why == "points row"), [])
            at = next((i for i, c in enumerate(row) if c.strip() == READ_ONLY), at)
        elif found.platform == "brightspace":   # its end marker stays last
            end = first_index(header, "end-of-line indicator")
            at = end if end is not None else at
        if found.platform == "brightspace":     # its import makes the item
            assignment += " Points Grade <Numeric MaxPoints:%s>" % number(
                points or "1", (".", None))
        header.insert(at, assignment)
        rows = [(line, c[:at] + [""] + c[at:], why) for line, c, why in rows]
        looked = [i + (i >= at) for i in looked]
    else:
        if found.platform == "blackboard" and "|" not in header[at]:
            raise Refused("%s: `%s` has no Blackboard column id (`|number`); "
                          "Blackboard would take it as a new text column"
                          % (export_path, header[at]))
        stated = stated_points(header, at, rows, found)
        if overwrite and points is None and stated is None:
            raise Refused("%s: `%s` states no points for a correct answer, and "
                          "--overwrite would replace its cells: name them with "
                          "--points" % (export_path, header[at]))
        if (found.platform == "moodle-worksheet" and points and stated
                and Decimal(points.replace(",", ".")) > Decimal(stated.replace(",", "."))):
            raise Refused("--points %s: above the worksheet's Maximum Grade %s, "
                          "which Moodle's upload would skip" % (points, stated))
    record = found.platform in ("github", "google", "plain", "moodle-participants")
    if record and not header[at].endswith(RECORD):
        header[at] += RECORD
    style = number_style([c[at] for _, c, why in rows if not why], [
        v for _, c, why in rows if not why for v in c], stated)
    right, wrong = number(points or stated or "1", style), number("0", style)

    finder = Finder(learners or [Learner(i, {}, 0) for i in scores])
    locked = first_index(header, "grade can be changed")
    counts = {"written": 0, "kept": 0, "empty": 0}
    seen, strangers, blank, fixed = set(), 0, 0, 0
    for line, cells, why in rows:
        if why == "points row" and found.platform == "canvas":
            cells[at] = cells[at] or right
        if why:
            continue
        if not any(cells[j].strip() for j in looked):
            blank += 1
            continue
        ident = next((i for i in (finder.find(clean(cells[j], found.decoration))
                                  for j in looked if cells[j].strip()) if i), None)
        if ident not in scores:
            strangers += 1
            continue
        seen.add(ident)
        filled = cells[at].strip() not in NO_SCORE
        if locked is not None and fold(cells[locked]) == "no":
            fixed += 1
        elif scores[ident] is None:
            counts["kept" if filled else "empty"] += 1
        elif filled and not overwrite:
            counts["kept"] += 1
        else:
            cells[at] = right if scores[ident] else wrong
            counts["written"] += 1
    if not seen:
        raise Refused("%s: none of its learners is in the set%s" % (
            export_path, " (made from a %s)" % NAMES[set_platform]
            if set_platform in NAMES else ""))
    for what, n in (("locked", fixed), ("without an id", blank),
                    ("not in the set", strangers),
                    ("not in the export", len(scores) - len(seen))):
        if n:
            counts[what] = n
    if record:
        counts["record"] = 1
    write_sheet(sheet, header, [c for _, c, _ in rows], stream)
    return counts


def first_index(header, name):
    return next((i for i, c in enumerate(header) if fold(c) == fold(name)), None)


def write_sheet(sheet, header, rows, stream):
    """The rows in the sheet's own shape: every field quoted when the export
    quotes all, else only those that hold its separator, a quote or a line
    break."""
    def field(value):
        if sheet.quoted or any(c in value for c in sheet.separator + '"\r\n'):
            return '"%s"' % value.replace('"', '""')
        return value
    text = "".join(sheet.separator.join(map(field, row)) + sheet.newline
                   for row in [c for _, c in sheet.above] + [header] + rows)
    try:
        stream.write(sheet.bom + text.encode(sheet.encoding))
    except UnicodeEncodeError as e:
        raise Refused("%s: %r cannot be written back in %s" % (
            sheet.path, e.object[e.start:e.end], sheet.encoding)) from None
