"""A workbook (.xlsx) read as the course's tools read a table: one sheet's
rows of text, streamed from the zip and counted while they come: its
sheets, shared strings, rows, columns, cells and text are refused past
their bounds before they are kept, whatever the workbook says of its own
size.  A workbook never has a document type, so one is refused, and with
it every entity."""

import io
import math
import posixpath
import re
import struct
import xml.parsers.expat
import zipfile
from dataclasses import dataclass
from datetime import datetime

from ..errors import Refused, quote

CHUNK = 1 << 16
DIRECTORY = 1 << 20             # bytes of a zip's directory: 10,000 parts or so
MAX_STYLES = 65536              # a spreadsheet's own limit is 64,000
MAIN = "xl/workbook.xml"
ROOT_RELS = "_rels/.rels"
DIGITS = "0123456789"
EMPTY = ""


@dataclass
class Bounds:
    rows: int                   # the last row's number
    columns: int                # the last column's number
    cells: int                  # cells of the sheet, those skipped over included
    strings: int                # shared strings
    sheets: int
    field: int                  # characters of one cell
    text: int                   # characters of the sheet, one more per cell
    unpacked: int               # bytes of all the parts, unpacked
    blank: int                  # rows with nothing in them, beyond those with something


class Parts:
    """One XML part's parse: elements by their local name."""

    def __init__(self, where, book):
        self.where, self.book = where, book

    def parse(self, name, start, end=None, chars=None):
        p = xml.parsers.expat.ParserCreate()
        p.buffer_text, p.buffer_size = True, CHUNK
        p.StartDoctypeDeclHandler = self.no_doctype
        p.EntityDeclHandler = self.no_doctype
        p.StartElementHandler = start
        if end:
            p.EndElementHandler = end
        if chars:
            p.CharacterDataHandler = chars
        try:
            with self.book.open(name) as f:
                for block in iter(lambda: f.read(CHUNK), b""):
                    p.Parse(block, False)
            p.Parse(b"", True)
        except xml.parsers.expat.ExpatError as e:
            raise Refused("%s: %s is not XML (%s)" % (self.where, quote(name), e)) from None

    def no_doctype(self, *_):
        raise Refused("%s: a workbook part with a document type; not a "
                      "spreadsheet's" % self.where)


def local(name):
    return name[name.rfind(":") + 1:]


def column_number(letters, cache={}):
    n = cache.get(letters)
    if n is None:
        n = 0
        for c in letters:
            if not "A" <= c <= "Z":
                return 0
            n = n * 26 + ord(c) - 64
        if len(cache) < 20000:
            cache[letters] = n
    return n


def column_letters(n):
    letters = ""
    while n:
        n, r = divmod(n - 1, 26)
        letters = chr(65 + r) + letters
    return letters


def directory_size(data):
    """The size a zip states for its directory, or None when it has no end
    record (zipfile then says what is wrong)."""
    at = data.rfind(b"PK\x05\x06", max(0, len(data) - 65557))
    if at < 0 or len(data) < at + 22:
        return None
    entries, size = struct.unpack_from("<HI", data, at + 10)
    return DIRECTORY + 1 if entries == 0xFFFF or size == 0xFFFFFFFF else size


class Book:
    """What a sheet's cells need of the workbook: its sheets, shared
    strings and number formats."""

    def __init__(self, where, data, bounds):
        self.where, self.bounds = where, bounds
        if (directory_size(data) or 0) > DIRECTORY:
            raise Refused("%s: a zip of over %d KB of part names; not a "
                          "spreadsheet's" % (where, DIRECTORY >> 10))
        try:
            self.zip = zipfile.ZipFile(io.BytesIO(data))
        except (zipfile.BadZipFile, ValueError, EOFError) as e:
            raise Refused("%s: not a workbook this tool can read (%s)" % (where, e)) from None
        if sum(i.file_size for i in self.zip.infolist()) > bounds.unpacked:
            raise Refused("%s: over %d MB unpacked; not a course's file"
                          % (where, bounds.unpacked >> 20))
        self.parts = Parts(where, self.zip)
        self.names = set(self.zip.namelist())
        self.sheets, self.links, self.epoch1904 = [], {}, False
        self.strings, self.formats = [], []
        main, self.base = MAIN, ""
        if ROOT_RELS in self.names:             # where the package says its workbook is
            self.parts.parse(ROOT_RELS, self.link_element)
            main = next((t for t, k in self.links.values() if k == "officeDocument"), MAIN)
            self.links = {}
        self.base = posixpath.dirname(main)
        self.parts.parse(self.need(main), self.workbook_element)
        self.parts.parse(self.need(rels_of(main)), self.link_element)
        for kind, reader in (("sharedStrings", self.read_strings),
                             ("styles", self.read_styles)):
            target = next((t for t, k in self.links.values() if k == kind), None)
            if target in self.names:
                reader(target)

    def need(self, name):
        if name not in self.names:
            raise Refused("%s: not a workbook this tool can read (no %s)"
                          % (self.where, quote(name)))
        return name

    def workbook_element(self, name, attrs):
        name = local(name)
        if name == "sheet":
            if len(self.sheets) >= self.bounds.sheets:
                raise Refused("%s: over %d sheets; not a course's file"
                              % (self.where, self.bounds.sheets))
            rid = next((v for k, v in attrs.items() if local(k) == "id"), None)
            self.sheets.append((attrs.get("name", ""), rid))
        elif name == "workbookPr":
            self.epoch1904 = attrs.get("date1904", "") in ("1", "true")

    def link_element(self, name, attrs):
        if local(name) == "Relationship" and attrs.get("TargetMode") != "External":
            target = attrs.get("Target", "")
            target = posixpath.normpath(target.lstrip("/") if target.startswith("/")
                                        else posixpath.join(self.base, target))
            if len(self.links) > 4 * self.bounds.sheets + 100:
                raise Refused("%s: over %d parts; not a course's file"
                              % (self.where, 4 * self.bounds.sheets))
            self.links[attrs.get("Id")] = (target, attrs.get("Type", "").rsplit("/", 1)[-1])

    def read_strings(self, part):
        texts, state = [], {"in": False, "skip": 0, "size": 0, "all": 0}
        strings, most, field = self.strings, self.bounds.strings, self.bounds.field

        def start(name, attrs):
            name = local(name)
            if name == "si":
                if len(strings) >= most:
                    raise Refused("%s: over %d shared strings; not a course's file"
                                  % (self.where, most))
                texts.clear()
                state["size"] = 0
            elif name == "t":
                state["in"] = not state["skip"]
            elif name == "rPh":             # a reading aid, not the text
                state["skip"] += 1

        def end(name):
            name = local(name)
            if name == "si":
                strings.append("".join(texts) if texts else EMPTY)
                state["all"] += state["size"]
                if state["all"] > self.bounds.text:
                    raise Refused("%s: over %d MB of shared strings; not a course's "
                                  "file" % (self.where, self.bounds.text >> 20))
            elif name == "t":
                state["in"] = False
            elif name == "rPh":
                state["skip"] -= 1

        def chars(data):
            if state["in"] and state["size"] <= field:  # one over is enough to refuse
                texts.append(data[:field + 1 - state["size"]])
                state["size"] += len(texts[-1])

        self.parts.parse(part, start, end, chars)

    def read_styles(self, part):
        codes, xfs, depth = {}, self.formats, [0]

        def start(name, attrs):
            name = local(name)
            if name == "numFmt":
                codes[attrs.get("numFmtId")] = attrs.get("formatCode", "")
            elif name == "cellXfs":
                depth[0] += 1
            elif name == "xf" and depth[0]:
                if len(xfs) >= MAX_STYLES:
                    raise Refused("%s: over %d cell styles; not a spreadsheet's"
                                  % (self.where, MAX_STYLES))
                xfs.append(attrs.get("numFmtId", "0"))

        def end(name):
            if local(name) == "cellXfs":
                depth[0] -= 1

        self.parts.parse(part, start, end)
        try:
            from openpyxl.styles.numbers import BUILTIN_FORMATS
        except ImportError:
            BUILTIN_FORMATS = {}
        for i, fid in enumerate(xfs):
            code = codes.get(fid)
            if code is None and fid.isdigit():
                code = BUILTIN_FORMATS.get(int(fid))
            xfs[i] = code or "General"

    def sheet(self, name=None):
        """The part of the first sheet, or of the one named."""
        if not self.sheets:
            raise Refused("%s: a workbook without sheets" % self.where)
        if name is None:
            rid = self.sheets[0][1]
        else:
            rid = next((r for n, r in self.sheets if n == name), None)
            if rid is None:
                names = [quote(n, 40) for n, _ in self.sheets[:5]]
                more = len(self.sheets) - len(names)
                raise Refused("%s: no sheet %s (sheets: %s%s)" % (
                    self.where, quote(name, 40), ", ".join(names),
                    ", and %d more" % more if more else ""))
        target = self.links.get(rid, (None,))[0]
        if target is None:
            raise Refused("%s: not a workbook this tool can read (a sheet without "
                          "its part)" % self.where)
        return self.need(target)


def rels_of(part):
    folder, name = posixpath.split(part)
    return posixpath.join(folder, "_rels", name + ".rels")


class Values:
    """A cell's text from its kind, style and stored text: a shared string,
    a number as its digits (with the zeros a format such as `00000` shows),
    a date as Python writes it, a truth value as a spreadsheet names it."""

    def __init__(self, book):
        self.book, self.where, self.field = book, book.where, book.bounds.field
        try:
            from openpyxl.styles.numbers import is_date_format, is_timedelta_format
            from openpyxl.utils.datetime import from_excel, MAC_EPOCH, WINDOWS_EPOCH
        except ImportError:
            raise Refused("%s: reading .xlsx needs Debian's python3-openpyxl"
                          % self.where) from None
        self.from_excel = from_excel
        self.epoch = MAC_EPOCH if book.epoch1904 else WINDOWS_EPOCH
        self.dates = {i: is_timedelta_format(code) for i, code in enumerate(book.formats)
                      if is_date_format(code)}
        self.zeros = {i: len(code) for i, code in enumerate(book.formats)
                      if re.fullmatch("0+", code)}

    def __call__(self, n, kind, style, text):
        if kind == "s":
            try:
                text = self.book.strings[int(text)]
            except (ValueError, IndexError):
                raise Refused("%s: row %d: a shared string that is not there"
                              % (self.where, n)) from None
            if len(text) > self.field:
                raise Refused("%s: row %d: a field over %d characters"
                              % (self.where, n, self.field))
            return text
        if kind in ("inlineStr", "str", "e"):
            return text
        if kind == "b":
            return "FALSE" if text.strip() in ("0", "false") else "TRUE"
        if kind == "d":
            try:
                return str(datetime.fromisoformat(text))
            except ValueError:
                return text
        return self.number(style, text)

    def number(self, style, text):
        try:
            value = float(text) if "." in text or "e" in text.lower() else int(text)
        except ValueError:
            return text
        if isinstance(value, float) and not math.isfinite(value):
            return text
        style = int(style) if style.isdigit() else 0
        if style in self.dates:
            try:
                return str(self.from_excel(value, self.epoch, timedelta=self.dates[style]))
            except (OverflowError, ValueError):
                return "#VALUE!"
        if value != int(value):
            return "%.15g" % value
        digits = str(int(value))
        return digits.zfill(self.zeros[style]) if style in self.zeros else digits


def sheet_rows(book, part, keep=True):
    """[(row number, [text, ...])] of a sheet's part, counted as it is
    parsed (closures over locals: a bomb's millions of cells come fast)."""
    where, b, value = book.where, book.bounds, Values(book)
    rows, row = [], []
    n = cells = size = length = 0
    blank = -b.blank
    kind, style, text, taking, inline = "n", "0", None, False, False

    def refuse(what):
        raise Refused("%s: row %d: %s" % (where, n, what))

    def start(name, attrs):
        nonlocal n, cells, row, kind, style, text, taking, inline, length
        name = name.rpartition(":")[2]
        if name == "c":
            ref, width = attrs.get("r"), len(row)
            col = column_number(ref.rstrip(DIGITS)) if ref else width + 1
            if col > b.columns or not col:
                refuse("a cell in column %s, past column %s; not a course's file"
                       % (column_letters(col) if 0 < col < 1 << 20 else quote(ref, 20),
                          column_letters(b.columns)))
            if col != width + 1:
                if col <= width:
                    refuse("cells out of order")
                row.extend([EMPTY] * (col - 1 - width))
            cells += col - width
            if cells > b.cells:
                raise Refused("%s: over %d cells; not a course's file" % (where, b.cells))
            kind, style, text, inline = attrs.get("t", "n"), attrs.get("s", "0"), None, False
        elif name == "v":
            text, taking, length = [], True, 0
        elif name == "row":
            ref = attrs.get("r")
            m = int(ref) if ref and ref.isdigit() else n + 1
            if m <= n:
                refuse("rows out of order")
            if m > b.rows:
                raise Refused("%s: over %d rows; not a course's file" % (where, b.rows))
            n, row = m, []
        elif name == "t" and inline:
            taking = True
        elif name == "is":
            text, inline, length = [], True, 0

    def end(name):
        nonlocal size, text, taking, row, blank
        name = name.rpartition(":")[2]
        if name == "c":
            if text:
                cell, text = value(n, kind, style, "".join(text)), None
            else:
                cell = EMPTY
            size += len(cell) + 1
            if size > b.text:
                raise Refused("%s: over %d MB of text; not a course's file"
                              % (where, b.text >> 20))
            row.append(cell)
        elif name == "v" or name == "t":
            taking = False
        elif name == "row":
            blank += -1 if any(row) else 1
            if blank > 0:
                raise Refused("%s: row %d: over %d more rows with nothing in them than "
                              "with something; not a course's file" % (where, n, b.blank))
            if keep:
                rows.append((n, row))
            row = []

    def chars(data):
        nonlocal length
        if taking:
            text.append(data)
            length += len(data)
            if length > b.field:
                refuse("a field over %d characters" % b.field)

    book.parts.parse(part, start, end, chars)
    return rows


def rows(where, data, bounds, name=None, keep=True):
    """[(row number, [cell text, ...])] of a workbook's first sheet, or the
    one named; only rows the sheet holds (a row number skipped is a blank
    row); Refused in one line past a bound or when it cannot be read."""
    try:
        book = Book(where, data, bounds)
        return sheet_rows(book, book.sheet(name), keep)
    except Refused:
        raise
    except Exception as e:          # a damaged zip fails in many ways
        raise Refused("%s: not a workbook this tool can read (%s)"
                      % (where, quote(str(e) or type(e).__name__, 80))) from None
