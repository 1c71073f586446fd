"""CSV as course platforms and spreadsheets export it: a header row; `,`
`;` or tab between fields; UTF-8 with or without a byte order mark, UTF-16
with one, or Windows-1252 where nothing else fits; CRLF or LF; quoted
fields; columns of no interest.  Files are bounded before they are read."""

import csv
import io
import os
import stat
import unicodedata

MAX_BYTES = 64 << 20            # a roster of a million learners is smaller
MAX_FIELD = 10000               # characters in one field
SEPARATORS = (",", ";", "\t")
BOMS = ((b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"),
        (b"\xfe\xff", "utf-16-be"))
ASSUMED = "cp1252"              # what a spreadsheet saves when not told otherwise
HINT = "; name it with --encoding"

csv.field_size_limit(MAX_FIELD)


class Refused(Exception):
    """Input that is refused; the text names the file and line."""


class Sheet:
    """A file's rows as it holds them, and its shape for writing it back."""

    def __init__(self, path, header, header_line, rows, encoding, bom,
                 separator, newline, assumed, quoted=False):
        self.path = path
        self.header = header            # the header's cells, stripped
        self.header_line = header_line
        self.rows = rows                # [(line, [cell, ...])] after the header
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


def load(path, encoding=None, hint=HINT):
    """The Sheet of a file: its first row with anything in it is the header.
    `hint` ends the refusal of an encoding it cannot tell."""
    data = slurp(path)
    text, codec, bom, assumed = decode(path, data, encoding, hint)
    sep = separator(text)
    end = text.find("\n")
    newline = "\r\n" if end > 0 and text[end - 1] == "\r" else "\n"
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=sep, strict=True)
    header, header_line, rows, line = None, 0, [], 1
    try:
        for row in reader:
            if header is not None:
                rows.append((line, row))
            elif any(cell.strip() for cell in row):
                header, header_line = [cell.strip() for cell in row], line
            line = reader.line_num + 1
    except csv.Error as e:
        why = str(e)
        if "field larger than field limit" in why:
            why = "a field over %d characters" % MAX_FIELD
        raise Refused("%s: line %d: %s" % (path, line, why)) from None
    if header is None:
        raise Refused("%s: no header row" % path)
    first = next((line for line in text.splitlines() if line.strip()), "")
    quoted = all(c.startswith('"') for c in first.split(sep))
    return Sheet(path, header, header_line, rows, codec, bom, sep, newline,
                 assumed, quoted)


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
    out = csv.writer(stream, lineterminator="\n")
    out.writerow(header)
    out.writerows(rows)


def csv_bytes(header, rows):
    text = io.StringIO(newline="")
    write(rows, text, header)
    return text.getvalue().encode("utf-8")
