"""CSV as course platforms and spreadsheets export it: a header row, maybe
below a title; `,` `;` or tab between fields; UTF-8 with or without a byte
order mark, UTF-16 with one, or Windows-1252 where nothing else fits; CRLF
or LF; quoted fields; columns of no interest.  And a workbook's sheet
(.xlsx) read the same way.  Files are bounded before they are read."""

import csv
import io
import os
import re
import stat
import unicodedata
import zipfile

from .errors import Refused  # noqa: F401 (its readers' refusals; theirs to import from here)

MAX_BYTES = 64 << 20            # a roster of a million learners is smaller
MAX_FIELD = 10000               # characters in one field
MAX_ROWS = 1000000              # rows of a workbook's sheet
MAX_UNPACKED = 256 << 20        # a workbook's parts, unpacked
TITLE_ROWS = 10                 # rows a header may sit below
ZIP = b"PK\x03\x04"             # how a workbook begins
SEPARATORS = (",", ";", "\t")
BOMS = ((b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"),
        (b"\xfe\xff", "utf-16-be"))
ASSUMED = "cp1252"              # what a spreadsheet saves when not told otherwise
HINT = "; name it with --encoding"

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

    def index(self, name):
        """Where the column `name` is (without case or surrounding blanks), or
        None; Refused when the header has it twice."""
        key = fold(name)
        at = [i for i, cell in enumerate(self.header) if fold(cell) == key]
        if len(at) > 1:
            raise Refused("%s: line %d: the header has more than one `%s` column"
                          % (self.path, self.header_line, name))
        return at[0] if at else None

    def columns(self):
        return ", ".join("`%s`" % c for c in self.header if c)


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
    if b"\x00" in data and not encoding:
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
    first = next((line for line in text.splitlines() if line.strip()), "")
    outside, quoted = {s: 0 for s in SEPARATORS}, False
    for c in first:
        if c == '"':
            quoted = not quoted
        elif c in outside and not quoted:
            outside[c] += 1
    best = max(SEPARATORS, key=lambda s: outside[s])
    return best if outside[best] else ","


def csv_rows(path, text, sep):
    """(line, cells) of every row, empty ones too; `line` is where it begins."""
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=sep, strict=True)
    line = 1
    try:
        for row in reader:
            yield line, row
            line = reader.line_num + 1
    except csv.Error as e:
        why = str(e)
        if "field larger than field limit" in why:
            why = "a field over %d characters" % MAX_FIELD
        raise Refused("%s: line %d: %s" % (path, line, why)) from None


def split(rows, wanted=None):
    """(rows above the header, the header's row, rows after it): the header
    is the first row with anything in it, or the first of the first
    TITLE_ROWS such rows whose stripped cells `wanted` takes; None when there
    is none."""
    filled = [i for i, (_, cells) in enumerate(rows) if any(c.strip() for c in cells)]
    if not filled:
        return None
    at = next((i for i in filled[:TITLE_ROWS]
               if wanted([c.strip() for c in rows[i][1]])), None) if wanted else None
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


def load(path, encoding=None, hint=HINT, header=None, sheet=None):
    """The Sheet of a file.  Its header is its first row with anything in
    it, or, with `header` (a test of a row's stripped cells), the first such
    row of the first few that passes it; with `header` a separator that
    finds it is preferred to one that does not.  A workbook is read from its
    first sheet, or the one named `sheet`.  `hint` ends the refusal of an
    encoding it cannot tell."""
    data = slurp(path)
    if data.startswith(ZIP):
        return workbook(path, data, header, sheet)
    if sheet is not None:
        raise Refused("%s: not a workbook, so it has no sheet `%s`" % (path, sheet))
    text, codec, bom, assumed = decode(path, data, encoding, hint)
    sep = separator(text)
    if header and not found(path, text, sep, header):
        sep = next((s for s in SEPARATORS if s != sep and found(path, text, s, header)),
                   sep)
    end = text.find("\n")
    newline = "\r\n" if end > 0 and text[end - 1] == "\r" else "\n"
    parts = split(list(csv_rows(path, text, sep)), header)
    if parts is None:
        raise Refused("%s: no header row" % path)
    above, (header_line, cells), rows = parts
    first = io.StringIO(text, newline="").readlines()[header_line - 1].rstrip("\r\n")
    quoted = all(c.startswith('"') for c in first.split(sep))
    return Sheet(path, [c.strip() for c in cells], header_line, rows, codec, bom,
                 sep, newline, assumed, quoted, above)


def workbook(path, data, header=None, name=None):
    """The Sheet of a workbook's first sheet, or the one named, its cells as
    text: a whole number as its digits (with the zeros a format such as
    `00000` shows), text as it is."""
    try:
        import openpyxl
    except ImportError:
        raise Refused("%s: reading .xlsx needs Debian's python3-openpyxl" % path) from None
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            unpacked = sum(i.file_size for i in z.infolist())
        if unpacked > MAX_UNPACKED:
            raise Refused("%s: over %d MB unpacked; not a course's file"
                          % (path, MAX_UNPACKED >> 20))
        book = openpyxl.load_workbook(io.BytesIO(data), read_only=True, data_only=True)
        if name is None:
            page = book.worksheets[0]
        elif name in book.sheetnames:
            page = book[name]
        else:
            raise Refused("%s: no sheet `%s` (sheets: %s)" % (
                path, name, ", ".join("`%s`" % n for n in book.sheetnames)))
        page.reset_dimensions()     # the size it claims pads nothing
        rows, size = [], 0
        for n, row in enumerate(page.iter_rows(), 1):
            if n > MAX_ROWS:
                raise Refused("%s: over %d rows; not a course's file" % (path, MAX_ROWS))
            cells = [cell_text(c) for c in row]
            if any(len(c) > MAX_FIELD for c in cells):
                raise Refused("%s: row %d: a field over %d characters"
                              % (path, n, MAX_FIELD))
            size += sum(map(len, cells))
            if size > MAX_BYTES:
                raise Refused("%s: over %d MB of text; not a course's file"
                              % (path, MAX_BYTES >> 20))
            rows.append((n, cells))
    except Refused:
        raise
    except Exception as e:      # a damaged workbook fails in many ways
        raise Refused("%s: not a workbook this tool can read (%s)"
                      % (path, e or type(e).__name__)) from None
    parts = split(rows, header)
    if parts is None:
        raise Refused("%s: no header row" % path)
    above, (header_line, cells), rows = parts
    return Sheet(path, [c.strip() for c in cells], header_line, rows, None, b"",
                 ",", "\n", False, above=above, place="row")


def cell_text(cell):
    value = getattr(cell, "value", None)
    if value is None:
        return ""
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, (int, float)):
        if value != int(value):
            return "%.15g" % value
        digits = str(int(value))
        zeros = getattr(cell, "number_format", "") or ""
        return digits.zfill(len(zeros)) if re.fullmatch("0+", zeros) else digits
    return str(value)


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
    matched without case or surrounding blanks; values are stripped).  Rows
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
        rows.append((line, {c: row[i].strip() for c, i in at.items()}))
    for column in columns:
        ascii_or_refuse(sheet, column, [(line, r[column]) for line, r in rows])
    return rows


def neutral(cell):
    """A cell that a spreadsheet will not run as a formula."""
    return "'" + cell if cell[:1] in ("=", "+", "-", "@", "\t", "\r") else cell


def write(rows, stream, header):
    """CSV of `rows` under `header` (None: the rows alone, to follow others)."""
    out = csv.writer(stream, lineterminator="\n")
    if header is not None:
        out.writerow(header)
    out.writerows(rows)


def csv_bytes(header, rows):
    text = io.StringIO(newline="")
    write(rows, text, header)
    return text.getvalue().encode("utf-8")
