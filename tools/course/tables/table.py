"""CSV as course platforms and spreadsheets export it: a header row, maybe
below a title; `,` `;` or tab between fields; UTF-8 with or without a byte
order mark, UTF-16 with one, or Windows-1252 where nothing else fits; CRLF
or LF; quoted fields; columns of no interest.  And a workbook's sheet
(.xlsx) read the same way.  Files are bounded before they are read, and
what they expand into (lines, fields, a workbook's cells) while it is
counted; every refusal is one short line.  And CSV written so that no
spreadsheet runs a cell of it as a formula."""

import csv
import io
import os
import re
import stat
import unicodedata

from ..errors import Refused, quote
from . import workbook as xlsx

MAX_BYTES = 64 << 20            # a roster of a million learners is smaller
MAX_FIELD = 10000               # characters in one field
MAX_ROWS = 1000000              # rows of a workbook's sheet
MAX_UNPACKED = 256 << 20        # a workbook's parts, unpacked
MAX_LINES = 2000000             # lines of a CSV, blank ones too
MAX_FIELDS = 10000000           # fields of a CSV, empty ones too
MAX_COLUMNS = 2000              # fields of one row, or a workbook's last column
MAX_BLANK = 100000              # rows with nothing in them, beyond those with something
MAX_CELLS = 2000000             # a workbook's cells, those skipped over too
MAX_STRINGS = 1000000           # a workbook's shared strings
MAX_SHEETS = 256                # a workbook's sheets
HEADER_CHARS = 1 << 20          # of a header line, enough to tell its separator
TITLE_ROWS = 10                 # rows a header may sit below
ZIP = b"PK\x03\x04"             # how a workbook begins
SEPARATORS = (",", ";", "\t")
FORMULA = "=+-@\uff1d\uff0b\uff0d\uff20\ufe66\ufe62\ufe63\ufe6b"  # full-width, small
BLANKS = "\u3164\uffa0\u115f\u1160\u2800"  # Hangul fillers, the Braille blank: drawn as nothing
LINE_END = re.compile(r"\r\n|\r|\n")
FILLED = re.compile(r"\S")
CONTROL = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]")
BOMS = ((b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"),
        (b"\xfe\xff", "utf-16-be"))
ASSUMED = "cp1252"              # what a spreadsheet saves when not told otherwise
ENCODINGS = {"cp1252": "Windows-1252", "iso-8859-1": "ISO-8859-1"}   # as people name them
HINT = "; name it with --encoding"
BLANK = ("%s: line %d: over %d more rows with nothing in them than with something; "
         "not a course's file")

csv.field_size_limit(MAX_FIELD)


class Sheet:
    """A file's rows as it holds them, and its shape for writing it back."""

    def __init__(self, path, header, header_line, rows, encoding, bom,
                 separator, newline, assumed, quoted=False, above=(), place="line"):
        self.path = path
        self.header = header            # the header's cells, stripped
        self.header_line = header_line
        self.rows = rows                # [(line, [cell, ...])] after the header
        self.above = list(above)        # [(line, [cell, ...])] above the header
        self.place = place              # "line", or "row" in a workbook
        self.encoding = encoding        # a Python codec name
        self.bom = bom                  # bytes, b"" when none
        self.separator = separator
        self.newline = newline
        self.assumed = assumed          # True when Windows-1252 was guessed
        self.quoted = quoted            # True when every header cell is quoted
        self.quotes = {}                # {line: [whether each field was quoted]}

    def quotes_of(self, line, n):
        """Which of the `n` fields of the row at `line` were quoted in the
        file (None for a field it did not have, or where it is not known)."""
        flags = list(self.quotes.get(line, ()))[:n]
        return flags + [None] * (n - len(flags))

    def index(self, name):
        """Where the column `name` is (without case or surrounding blanks), or
        None; Refused when the header has it twice."""
        key = fold(name)
        at = [i for i, cell in enumerate(self.header) if fold(cell) == key]
        if len(at) > 1:
            raise Refused("%s: line %d: the header has more than one `%s` column"
                          % (self.path, self.header_line, name))
        return at[0] if at else None

    def columns(self, most=160):
        """The header's columns for a refusal: the first few, and how many more."""
        named = [quote(c) for c in self.header if c]
        shown = []
        for c in named:
            if sum(len(n) + 2 for n in shown) + len(c) > most:
                break
            shown.append(c)
        more = len(named) - len(shown)
        return ", ".join(shown) + (", and %d more" % more if more else "")


def fold(text):
    return " ".join(unicodedata.normalize("NFC", text).split()).casefold()


def slurp(path):
    """The bytes of a regular file of at most MAX_BYTES, or Refused."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise Refused("%s: %s" % (path, e.strerror)) from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise Refused("%s: not a regular file" % path)
    with os.fdopen(fd, "rb") as f:
        try:
            data = f.read(MAX_BYTES + 1)
        except OSError as e:
            raise Refused("%s: %s" % (path, e.strerror)) from None
    if len(data) > MAX_BYTES:
        raise Refused("%s: over %d MB; not a course's file" % (path, MAX_BYTES >> 20))
    return data


def decode(path, data, encoding=None, hint=HINT):
    """(text, codec, bom, assumed)."""
    if encoding:
        try:
            "".encode(encoding)
        except LookupError:
            raise Refused("--encoding %s: not an encoding this tool knows"
                          % encoding) from None
    for bom, codec in BOMS:
        if data.startswith(bom) and not encoding:
            try:
                return data[len(bom):].decode(codec), codec, bom, False
            except UnicodeDecodeError as e:
                raise Refused("%s: line %d: not %s, though it begins with its "
                              "byte order mark"
                              % (path, data[len(bom):].count(b"\n", 0, e.start) + 1,
                                 codec[:6].upper())) from None
    end = data.find(b"\n")
    if b"\x00" in (data[:end] if end >= 0 else data) and not encoding:
        # UTF-16 without its mark has NULs in its first line; one further
        # on is a field's (a learner's answer), read as it is.
        raise Refused("%s: holds NUL bytes: UTF-16 without a byte order mark? "
                      "Save it as UTF-8" % path)
    for codec, assumed in ((encoding, False),) if encoding else (
            ("utf-8", False), (ASSUMED, True)):
        try:            # a named encoding may still come with a byte order mark
            return data.decode(codec).lstrip("\ufeff"), codec, b"", assumed
        except UnicodeDecodeError as e:
            bad = data.count(b"\n", 0, e.start) + 1
    raise Refused("%s: line %d: neither UTF-8, UTF-16 nor Windows-1252%s"
                  % (path, bad, "" if encoding else hint))


def separator(text):
    """The separator of the first line that holds anything: the one it has
    most of outside quotes, a comma when it has none."""
    filled = FILLED.search(text)
    first = ""
    if filled:
        begin = max(text.rfind(c, 0, filled.start()) for c in "\r\n") + 1
        end = LINE_END.search(text, filled.start())
        first = text[begin:min(end.start() if end else len(text), begin + HEADER_CHARS)]
    outside, quoted = {s: 0 for s in SEPARATORS}, False
    for c in first:
        if c == '"':
            quoted = not quoted
        elif c in outside and not quoted:
            outside[c] += 1
    best = max(SEPARATORS, key=lambda s: outside[s])
    return best if outside[best] else ","


def bounded(path, text, sep):
    """Refused when `text` has more lines or fields than a course's file,
    counted before a row is made of them (blank lines and empty fields
    count)."""
    lines = max(text.count("\n"), text.count("\r"))
    if lines > MAX_LINES:
        raise Refused("%s: over %d lines; not a course's file" % (path, MAX_LINES))
    if text.count(sep) + lines > MAX_FIELDS:
        raise Refused("%s: over %d fields; not a course's file" % (path, MAX_FIELDS))


def csv_rows(path, text, sep):
    """(line, cells) of every row, empty ones too; `line` is where it begins."""
    bounded(path, text, sep)
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=sep, strict=True)
    line, blank = 1, -MAX_BLANK
    try:
        for row in reader:
            if len(row) > MAX_COLUMNS:
                raise Refused("%s: line %d: over %d fields; not a course's file"
                              % (path, line, MAX_COLUMNS))
            blank += -1 if any(row) and "".join(row).strip() else 1
            if blank > 0:
                raise Refused(BLANK % (path, line, MAX_BLANK))
            yield line, row
            line = reader.line_num + 1
    except csv.Error as e:
        why = str(e)
        if "field larger than field limit" in why:
            why = "a field over %d characters" % MAX_FIELD
        raise Refused("%s: line %d: %s" % (path, line, why)) from None


def quoted_fields(text, sep):
    """For each row as csv_rows() reads `text`, whether each of its fields
    was quoted; None when the two disagree on the rows."""
    bare = re.compile(r"[^%s\r\n]*" % re.escape(sep))
    quoted = re.compile(r'"(?:[^"]|"")*"')
    rows, at, end = [], 0, len(text)
    while at < end:
        row = []
        if text[at] not in "\r\n":
            while True:
                m = (quoted if text[at:at + 1] == '"' else bare).match(text, at)
                if m is None:
                    return None
                row.append(text[at:at + 1] == '"')
                at = m.end()
                if text[at:at + 1] != sep:
                    break
                at += 1
        m = LINE_END.match(text, at)
        if m is None and at < end:
            return None
        at = m.end() if m else at
        rows.append(row)
    return rows


def split(rows, wanted=None):
    """(rows above the header, the header's row, rows after it): the header
    is the first row with anything in it, or the first of the first
    TITLE_ROWS such rows whose stripped cells `wanted` takes, else the first
    of them with the most cells filled (a title's row has fewer); None when
    there is none."""
    filled = [i for i, (_, cells) in enumerate(rows) if any(c.strip() for c in cells)]
    if not filled:
        return None
    at = next((i for i in filled[:TITLE_ROWS]
               if wanted([c.strip() for c in rows[i][1]])), None) if wanted else None
    if at is None and wanted:
        width = [sum(1 for c in rows[i][1] if c.strip()) for i in filled[:TITLE_ROWS]]
        at = filled[width.index(max(width))]
    at = filled[0] if at is None else at
    return rows[:at], rows[at], rows[at + 1:]


def found(path, text, sep, wanted):
    """Whether the header `wanted` is among the first rows with `sep`."""
    rows = []
    try:
        for row in csv_rows(path, text, sep):
            rows.append(row)
            if len(rows) > 4 * TITLE_ROWS:
                break
    except Refused:
        pass
    parts = split(rows, wanted)
    return parts is not None and wanted([c.strip() for c in parts[1][1]])


def load(path, encoding=None, hint=HINT, header=None, sheet=None, quotes=False):
    """The Sheet of a file.  Its header is its first row with anything in
    it, or, with `header` (a test of a row's stripped cells), the first such
    row of the first few that passes it; with `header` a separator that
    finds it is preferred to one that does not.  A workbook is read from its
    first sheet, or the one named `sheet`.  `hint` ends the refusal of an
    encoding it cannot tell.  With `quotes`, the sheet knows which of its
    fields were quoted (for writing it back)."""
    data = slurp(path)
    if data.startswith(ZIP):
        return workbook(path, data, header, sheet)
    if sheet is not None:
        raise Refused("%s: not a workbook, so it has no sheet %s" % (path, quote(sheet)))
    text, codec, bom, assumed = decode(path, data, encoding, hint)
    sep = separator(text)
    if header and not found(path, text, sep, header):
        sep = next((s for s in SEPARATORS if s != sep and found(path, text, s, header)),
                   sep)
    end = text.find("\n")
    newline = "\r\n" if end > 0 and text[end - 1] == "\r" else "\n"
    every = list(csv_rows(path, text, sep))
    parts = split(every, header)
    if parts is None:
        raise Refused("%s: no header row" % path)
    above, (header_line, cells), rows = parts
    first = line_of(text, header_line)
    quoted = all(c.startswith('"') for c in first.split(sep))
    sheet = Sheet(path, [c.strip() for c in cells], header_line, rows, codec, bom,
                  sep, newline, assumed, quoted, above)
    flags = quoted_fields(text, sep) if quotes else None
    if flags is not None and len(flags) == len(every):
        sheet.quotes = {line: f for (line, row), f in zip(every, flags) if len(f) == len(row)}
    return sheet


def line_of(text, n):
    """The n-th line of `text`, without its end."""
    begin = 0
    for _, end in zip(range(n - 1), LINE_END.finditer(text)):
        begin = end.end()
    end = LINE_END.search(text, begin)
    return text[begin:end.start() if end else len(text)]


def bounds():
    return xlsx.Bounds(MAX_ROWS, MAX_COLUMNS, MAX_CELLS, MAX_STRINGS, MAX_SHEETS,
                           MAX_FIELD, MAX_BYTES, MAX_UNPACKED, MAX_BLANK)


def workbook(path, data, header=None, name=None):
    """The Sheet of a workbook's first sheet, or the one named, its cells as
    text: a whole number as its digits (with the zeros a format such as
    `00000` shows), a date as Python writes it, text as it is."""
    parts = split(xlsx.rows(path, data, bounds(), name), header)
    if parts is None:
        raise Refused("%s: no header row" % path)
    above, (header_line, cells), rows = parts
    return Sheet(path, [c.strip() for c in cells], header_line, rows, None, b"",
                 ",", "\n", False, above=above, place="row")


def check(path, data, encoding=None):
    """Refused in one line when `data`, a file's bytes as they came (an
    upload), is past the bounds load() reads by: its size, a workbook's
    first sheet streamed and counted, a CSV's lines and fields, whatever
    its separator.  Keeps nothing; a server runs it before anything else
    reads the file."""
    if len(data) > MAX_BYTES:
        raise Refused("%s: over %d MB; not a course's file" % (path, MAX_BYTES >> 20))
    if data.startswith(ZIP):
        xlsx.rows(path, data, bounds(), keep=False)
        return
    text = decode(path, data, encoding)[0]
    for _ in csv_rows(path, text, separator(text)):
        pass


def ascii_or_refuse(sheet, column, values, hint=HINT):
    """Refused when a guessed Windows-1252 file has a non-ASCII `column`
    value: its bytes could as well be another encoding's.  `values` is
    [(line, value)]."""
    if not sheet.assumed:
        return
    for line, value in values:
        if not value.isascii():
            raise Refused("%s: line %d: not UTF-8 (nor UTF-16), and `%s` is not "
                          "plain ASCII, so its encoding cannot be assumed%s"
                          % (sheet.path, line, column, hint))


def read(path, columns, encoding=None):
    """[(line, {column: value})] for the named columns (header names are
    matched without case or surrounding blanks; values are stripped, and
    those write() made neutral() restored: a set's own files read back).  Rows
    with nothing in them are skipped; `line` is where a row begins."""
    sheet = load(path, encoding)
    at = {}
    for column in columns:
        i = sheet.index(column)
        if i is None:
            raise Refused("%s: line %d: the header has no `%s` column"
                          % (path, sheet.header_line, column))
        at[column] = i
    rows = []
    for line, row in sheet.rows:
        if not any(cell.strip() for cell in row):
            continue
        if len(row) <= max(at.values()):
            missing = [c for c, i in at.items() if i >= len(row)]
            raise Refused("%s: line %d: no `%s` field" % (path, line, missing[0]))
        rows.append((line, {c: restored(row[i]).strip() for c, i in at.items()}))
    for column in columns:
        ascii_or_refuse(sheet, column, [(line, r[column]) for line, r in rows])
    return rows


# --- cells as people see them ---

def visible(text):
    """Text with its format and bidirectional controls (Unicode category Cf:
    U+200B, U+202E, a byte order mark) shown as <U+202E>: nothing of it
    hides or reorders a page, a terminal or a spreadsheet's cell.  Ids are
    shown so, as answers are."""
    if text.isascii() and text.isprintable():
        return text
    return "".join("<U+%04X>" % ord(c) if unicodedata.category(c) == "Cf" else c
                   for c in text)


def printable(text):
    """Text with its control characters but tab and line ends (NUL, ESC)
    shown as <U+0000>: a spreadsheet or a reader in C ends a cell at a NUL."""
    if text.isprintable() or not CONTROL.search(text):
        return text
    return CONTROL.sub(lambda m: "<U+%04X>" % ord(m.group()), text)


def formula_start(text):
    """The character that would make a spreadsheet run `text` as a formula
    (after any blanks and invisible characters), or None."""
    for c in text:
        if c in FORMULA:
            return c
        if not (c.isspace() or c in BLANKS
                or unicodedata.category(c) in ("Cf", "Zs", "Cc")):
            return None
    return None


def id_problem(ident):
    """Why `ident` cannot be a learner's id, said to follow it (`line 4:
    id '=x' begins with '='...`), or None: a formula start, even after
    blanks or invisible characters, or an invisible or control character
    anywhere (no one could type it, and it hides in every list)."""
    c = formula_start(ident)
    if c is not None:
        return "begins with %r%s: it would run as a formula wherever the answer " \
               "key is opened" % (c, "" if ident[:1] == c else " after blanks or "
                                  "invisible characters")
    odd = next((c for c in ident if unicodedata.category(c) in ("Cf", "Cc")), None)
    if odd is not None:
        return "holds U+%04X, %s character" % (
            ord(odd), "an invisible" if unicodedata.category(odd) == "Cf" else "a control")
    return None


def neutral(cell):
    """A cell that a spreadsheet will not run as a formula: one that begins
    with `=`, `+`, `-` or `@` (or their full-width or small forms; after
    blanks, no-break spaces, fillers or invisible characters), a tab or a
    carriage return gets a `'` before it."""
    if cell[:1] in ("\t", "\r") or formula_start(cell) is not None:
        return "'" + cell
    return cell


def restored(cell):
    """The cell that neutral() made `cell` of."""
    return cell[1:] if cell[:1] == "'" and neutral(cell[1:]) == cell else cell


def written(cell):
    """A cell as these tools write it: neutral() and printable()."""
    return neutral(printable(cell)) if isinstance(cell, str) else cell


def write(rows, stream, header):
    """CSV of `rows` under `header` (None: the rows alone, to follow others),
    every text cell written()."""
    out = csv.writer(stream, lineterminator="\n")
    if header is not None:
        out.writerow(map(written, header))
    out.writerows(map(written, row) for row in rows)


def csv_bytes(header, rows):
    text = io.StringIO(newline="")
    write(rows, text, header)
    return text.getvalue().encode("utf-8")
