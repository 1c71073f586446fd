"""Gradebooks written back: a platform's export (shapes.py knows its
shape) in its own separator, encoding, byte order mark, line ends, quoting,
blank lines and rows above its header, with one assignment's column filled
as the platform's import takes it."""

import re
from decimal import Decimal

from ..tables import table
from ..errors import Refused
from .rosters import Finder, Learner, bare, is_header, own_encoding, row_reason
from .shapes import NAMES, NOT_IN_COURSE, OTHER, POINTS_ROW, index_of, shape_of
from ..tables.table import fold

RECORD = " [record, not for import]"
NO_SCORE = ("", "-")
NUMBER = re.compile(r"[0-9]+(?:([.,])([0-9]+))?")
NAMED = 10                      # learners "not in the export" named


class Counts(dict):
    """{what: how many cells or rows}, with the learners of the set that
    are not in the export, and whether the copy is a record only."""

    def __init__(self):
        super().__init__(written=0, kept=0, empty=0)
        self.missing, self.record = [], False

    def summary(self):
        parts = []
        for what, n in self.items():
            if what == "record":
                continue
            part = "%d %s" % (n, what)
            if what == "not in the export":
                part += " (%s%s)" % (", ".join(self.missing[:NAMED]),
                                     ", …" if len(self.missing) > NAMED else "")
            parts.append(part)
        return ", ".join(parts) + ("; a record, not for import: its platform has no "
                                   "grade import" if self.record else "")


class Book:
    """An export being written back: its sheet and shape, the header and
    rows as they will be written ([line, cells, why left out or None]), the
    columns that hold ids, and the assignment's column."""

    def __init__(self, path, sheet, shape):
        self.path, self.sheet, self.shape = path, sheet, shape
        self.header = list(sheet.header)
        folded = [fold(c) for c in sheet.header]
        self.rows = []
        for line, cells in sheet.rows:
            padded = cells + [""] * (len(folded) - len(cells))
            why = row_reason(shape, padded, folded)
            # A blank line stays one: only rows with fields are padded.
            self.rows.append([line, padded if cells else [], why])
        # Whether each field was quoted as exported, to be quoted again.
        self.quotes = {line: sheet.quotes_of(line, len(cells))
                       for line, cells, _ in self.rows}
        self.quotes[sheet.header_line] = sheet.quotes_of(sheet.header_line, len(folded))
        self.looked = [i for i in (index_of(folded, names) for names in
                                   shape.ids + tuple(shape.others.values()))
                       if i is not None]
        self.column = None      # the assignment's

    def folded(self):
        return [fold(c) for c in self.header]

    def points_row(self):
        return next((c for _, c, why in self.rows if why == POINTS_ROW), [])

    def drop(self, i):
        self.header.pop(i)
        for row in self.rows:
            row[1] = row[1][:i] + row[1][i + 1:]
        for flags in self.quotes.values():
            del flags[i:i + 1]
        self.looked = [j - (j > i) for j in self.looked if j != i]

    def insert(self, i, name):
        self.header.insert(i, name)
        for row in self.rows:
            if row[1]:
                row[1] = row[1][:i] + [""] + row[1][i:]
                self.quotes[row[0]].insert(i, None)
        self.quotes[self.sheet.header_line].insert(i, None)
        self.looked = [j + (j >= i) for j in self.looked]


def load(path, id_column=None):
    """The Book of an export: a platform's, or any CSV by its column
    `id_column` (a registrar's list)."""
    sheet = table.load(path, header=is_header(id_column), quotes=True)
    if sheet.place == "row":
        raise Refused("%s: a workbook; download the export as CSV to have it "
                      "written back in its own shape" % path)
    found = shape_of([fold(c) for c in sheet.header])
    if found is None and id_column is None:
        raise Refused("%s: line %d: not an export of a platform this tool knows "
                      "(columns: %s); name its learners' column with "
                      "--gradebook-id-column" % (path, sheet.header_line, sheet.columns()))
    sheet = own_encoding(sheet, found, is_header(id_column), quotes=True)
    book = Book(path, sheet, found or OTHER)
    if id_column is not None:
        i = sheet.index(id_column)
        if i is None:
            raise Refused("%s: line %d: no column `%s` (columns: %s)"
                          % (path, sheet.header_line, id_column, sheet.columns()))
        book.looked = [i] + [j for j in book.looked if j != i]
    for names in book.shape.drops:
        i = index_of(book.folded(), names)
        if i is not None:
            book.drop(i)
    return book


def decimal(text):
    return Decimal(text.strip().replace(",", "."))


def is_calculated(book, i):
    shape, h = book.shape, book.folded()[i]
    row = book.points_row()
    title = shape.title_of(h, book.folded()) or h
    return bool(shape.calculated
                and shape.calculated(title, row[i] if i < len(row) else ""))


def grade_columns(book):
    """The columns that can take grades, for a refusal to name."""
    folded = book.folded()
    mark = book.shape.column_id[0] if book.shape.column_id else ""
    return ", ".join("`%s`" % book.header[i] for i, h in enumerate(folded)
                     if book.shape.title_of(h, folded) is not None and mark in h
                     and not is_calculated(book, i)) or "none"


def named_column(book, assignment):
    """Index of the assignment's column as the export names it (exactly, or
    by the title in the platform's own column names), or None."""
    folded, want = book.folded(), fold(assignment)
    if want in folded:
        return folded.index(want)
    match = [i for i, h in enumerate(folded) if book.shape.title_of(h, folded) == want]
    if len(match) > 1:
        raise Refused("%s: %d columns could be `%s` (%s); name one exactly"
                      % (book.path, len(match), assignment,
                         ", ".join("`%s`" % book.header[i] for i in match)))
    return match[0] if match else None


def fixed_column(book):
    """A worksheet's grade column, which is the assignment's."""
    shape, folded = book.shape, book.folded()
    i, most = index_of(folded, shape.grade_column), index_of(folded, shape.max_column)
    if i is None or most is None:
        raise Refused("%s: %s" % (book.path, shape.fixed_refused % (
            "`Grade`" if i is None else "`Maximum Grade` (graded on a scale?)")))
    return i


def new_column(book, assignment, points):
    """Make the assignment's column where the platform's import makes one."""
    shape = book.shape
    if shape.new_column is None:
        raise Refused("%s: no column `%s`: %s" % (book.path, assignment, shape.new_refused))
    if points is None and not shape.record:
        raise Refused("%s: no column `%s`; a new one states no points for a correct "
                      "answer: name them with --points" % (book.path, assignment))
    i = shape.new_column(book.header, book.points_row())
    if shape.new_name:
        assignment = shape.new_name(assignment, number(points or "1", (".", None)))
    if table.neutral(assignment) != assignment:
        raise Refused("%s: a new column `%s` would run as a formula wherever the file "
                      "is opened; name the assignment otherwise"
                      % (book.path, table.visible(assignment)))
    book.insert(i, assignment)
    return i


def existing_column(book, i):
    """Refused when the platform would not take grades into column `i`."""
    shape, name = book.shape, book.header[i]
    if is_calculated(book, i):
        raise Refused("%s: `%s` is a column %s calculates, which takes no grades; "
                      "name one that can with --assignment: %s"
                      % (book.path, name, shape.name.split()[0], grade_columns(book)))
    if shape.column_id and shape.column_id[0] not in name:
        raise Refused("%s: `%s` %s" % (book.path, name, shape.column_id[1]))
    if shape.title and shape.title_of(book.folded()[i], book.folded()) is None:
        raise Refused("%s: `%s` is no grade column of a %s; name one with "
                      "--assignment: %s"
                      % (book.path, name, shape.name, grade_columns(book)))


def stated_points(book):
    """The points of the assignment's column as the export states them (its
    points row, its name, a worksheet's maximum), or None."""
    shape, i = book.shape, book.column
    said = [c[i] for _, c, why in book.rows if why == POINTS_ROW and c]
    if shape.max_column:
        most = index_of(book.folded(), shape.max_column)
        said = [c[most] for _, c, why in book.rows if not why]
    beside = book.folded()[i + 1:i + 2]
    if shape.points_beside and beside and beside[0] in shape.points_beside:
        said = [c[i + 1] for _, c, why in book.rows if not why and c]
    m = shape.points_header.search(fold(book.header[i])) if shape.points_header else None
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
    value = decimal(text)
    own = max(0, -value.normalize().as_tuple().exponent)
    places = own if decimals is None else max(decimals, own)
    return format(value, ".%df" % places).replace(".", mark)


def check_points(book, points, stated):
    shape, name = book.shape, book.header[book.column]
    if points is None and stated is None and not shape.record:
        raise Refused("%s: `%s` states no points for a correct answer (the export "
                      "states no scale): name them with --points" % (book.path, name))
    if shape.above_max and points and stated and decimal(points) > decimal(stated):
        raise Refused("--points %s: %s" % (points, shape.above_max % stated))


def ident_of(book, finder, cells):
    """The set's learner a row of the export names, or None."""
    return next((f for f in (finder.find(bare(cells[j], book.shape.decoration))
                             for j in book.looked if cells[j].strip()) if f), None)


def scaled(score, right, wrong):
    """A learner's cell: `right` (the points, as the export writes them) for
    True or 100 percent, `wrong` for False or 0, and the points scaled for
    a percent between, as many decimals as that takes."""
    share = Decimal(100) if score is True else Decimal(0) if score is False else score
    if share >= 100 or share <= 0:
        return right if share >= 100 else wrong
    mark = "," if "," in right + wrong else "."
    value = (decimal(right) * share / 100).quantize(Decimal("0.01"))
    places = max(len(right.replace(",", ".").partition(".")[2]),
                 -value.normalize().as_tuple().exponent, 0)
    return format(value, ".%df" % places).replace(".", mark)


def fill(book, scores, right, wrong, overwrite, learners):
    """Fill the assignment's column of the set's learners; the Counts."""
    counts, i, finder = Counts(), book.column, Finder(learners)
    locked = index_of(book.folded(), book.shape.locked) if book.shape.locked else None
    seen, gone, strangers, blank, fixed = set(), set(), 0, 0, 0
    for _, cells, why in book.rows:
        if why == POINTS_ROW and cells:
            cells[i] = cells[i] or right
        if why == NOT_IN_COURSE:
            gone.add(ident_of(book, finder, cells))
        if why:
            continue
        if not any(cells[j].strip() for j in book.looked):
            blank += 1
            continue
        ident = ident_of(book, finder, cells)
        if ident not in scores:
            strangers += 1
            continue
        seen.add(ident)
        filled = cells[i].strip() not in NO_SCORE
        if locked is not None and fold(cells[locked]) == "no":
            fixed += 1
        elif scores[ident] is None or (filled and not overwrite):
            counts["kept" if filled else "empty"] += 1
        else:
            cells[i] = scaled(scores[ident], right, wrong)
            counts["written"] += 1
    gone = [s for s in scores if s in gone and s not in seen]
    counts.missing = [s for s in scores if s not in seen and s not in gone]
    for what, n in (("locked", fixed), ("without an id", blank),
                    ("not in the set", strangers), ("not in the course", len(gone)),
                    ("not in the export", len(counts.missing))):
        if n:
            counts[what] = n
    return counts, seen


def write_gradebook(export_path, assignment, scores, points, overwrite, stream,
                    set_platform=None, learners=None, id_column=None):
    """Write a platform's export back to the binary `stream` in its own
    shape, the assignment's column filled: the points for True or 100
    (percent), 0 for False or 0, the points scaled for a percent between,
    nothing for None, written as the export writes numbers.  The
    points are `points`, else those the export states; an export of a
    grade import that states none needs `points`.  A filled cell is kept
    unless `overwrite`.  `scores` is {learner id: True | False | percent | None};
    `learners` (Learners) adds their other ids for finding them in the
    export.  Returns the Counts of cells written, kept, left empty, locked
    (a worksheet's rows whose grade cannot be changed), of rows without an
    id, of learners found on one side only (naming those not in the
    export), and "record": 1 where the platform has no grade import (the
    column is marked as a record, not for import).  `id_column` names the
    column of the learners' ids: any CSV's (a registrar's list), or the
    one a platform's export is to be read by."""
    book = load(export_path, id_column)
    if points is not None and not (NUMBER.fullmatch(points) and decimal(points) > 0):
        raise Refused("--points %s: not a number of points above 0" % points)
    book.column = (fixed_column(book) if book.shape.grade_column
                   else named_column(book, assignment))
    stated = None
    if book.column is None:
        book.column = new_column(book, assignment, points)
    else:
        existing_column(book, book.column)
        stated = stated_points(book)
    check_points(book, points, stated)
    if book.shape.record and not book.header[book.column].endswith(RECORD):
        book.header[book.column] += RECORD
    kept = [c for _, c, why in book.rows if not why and c]
    style = number_style([c[book.column] for c in kept], [v for c in kept for v in c],
                         stated)
    right, wrong = number(points or stated or "1", style), number("0", style)
    counts, seen = fill(book, scores, right, wrong, overwrite,
                        learners or [Learner(i, {}, 0) for i in scores])
    if not seen:
        raise Refused("%s: none of its learners is in the set%s" % (
            export_path, " (made from a %s)" % NAMES[set_platform]
            if set_platform in NAMES else ""))
    counts.record = book.shape.record
    if counts.record:
        counts["record"] = 1
    write_sheet(book, stream)
    return counts


def quotes_blanks(quotes, separator):
    """Whether an export quotes a field for a blank in it (PHP's fputcsv,
    Moodle's writer, does): of the fields with a blank and nothing else
    that needs quotes, one quoted and none left bare."""
    said = [(f, c) for flags, cells in quotes for f, c in zip(flags, cells)
            if f is not None and " " in c
            and not any(x in c for x in separator + '"\r\n')]
    return bool(said) and all(f for f, _ in said)


def write_sheet(book, stream):
    """The rows in the sheet's own shape: a field quoted where the export
    quoted it, or where it must be (its separator, a quote, a line break);
    a new field as the export quotes (every field, or those with a blank);
    a blank line as a blank line."""
    sheet = book.sheet
    rows = [(line, cells) for line, cells in sheet.above] + \
        [(sheet.header_line, book.header)] + [(line, cells) for line, cells, _ in book.rows]
    quotes = [(book.quotes.get(line) or sheet.quotes_of(line, len(cells)), cells)
              for line, cells in rows]
    blanks = quotes_blanks(quotes, sheet.separator)

    def field(value, quoted):
        if quoted is None:
            quoted = sheet.quoted or (blanks and " " in value)
        if quoted or any(c in value for c in sheet.separator + '"\r\n'):
            return '"%s"' % value.replace('"', '""')
        return value
    text = "".join(sheet.separator.join(map(field, cells, flags)) + sheet.newline
                   for flags, cells in quotes)
    try:
        stream.write(sheet.bom + text.encode(sheet.encoding))
    except UnicodeEncodeError as e:
        raise Refused("%s: %r cannot be written back in %s" % (
            sheet.path, e.object[e.start:e.end], sheet.encoding)) from None
