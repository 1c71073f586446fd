"""CSV as course platforms export it: a header row, UTF-8 with or without
a byte order mark, CRLF or LF, quoted fields, columns of no interest."""

import csv
import io
import unicodedata
from pathlib import Path


class Refused(Exception):
    """Input that is refused; the text names the file and line."""


def read(path, columns):
    """[(line, {column: value})] for the named columns (header names are
    matched without case or surrounding blanks; values are stripped).  Rows
    with nothing in them are skipped; `line` is where a row begins."""
    try:
        data = Path(path).read_bytes()
    except OSError as e:
        raise Refused("%s: %s" % (path, e.strerror)) from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise Refused("%s: line %d: not UTF-8" % (
            path, data.count(b"\n", 0, e.start) + 1)) from None
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    rows, at = [], {}
    line = 1
    try:
        for row in reader:
            if not any(cell.strip() for cell in row):
                line = reader.line_num + 1
                continue
            if not at:
                header = [cell.strip().lower() for cell in row]
                for column in columns:
                    if header.count(column) != 1:
                        raise Refused("%s: line %d: the header has %s `%s` column"
                                      % (path, line, "no" if column not in header
                                         else "more than one", column))
                    at[column] = header.index(column)
            else:
                if len(row) <= max(at.values()):
                    missing = [c for c, i in at.items() if i >= len(row)]
                    raise Refused("%s: line %d: no `%s` field" % (path, line, missing[0]))
                rows.append((line, {c: row[i].strip() for c, i in at.items()}))
            line = reader.line_num + 1
    except csv.Error as e:
        raise Refused("%s: line %d: %s" % (path, line, e)) from None
    if not at:
        raise Refused("%s: no header row" % path)
    return rows


def folder_problem(ident):
    """Why `ident` cannot name a folder, or None."""
    if not ident:
        return "is empty"
    if ident in (".", ".."):
        return "is %s" % ident
    if ident.startswith("."):
        return "starts with a dot"
    if "/" in ident or "\\" in ident:
        return "holds a path separator"
    if any(unicodedata.category(c) == "Cc" for c in ident):
        return "holds a control character"
    if len(ident.encode()) > 64:
        return "is over 64 bytes"
    return None


def neutral(cell):
    """A cell that a spreadsheet will not run as a formula."""
    return "'" + cell if cell[:1] in ("=", "+", "-", "@", "\t", "\r") else cell


def write(rows, stream, header):
    out = csv.writer(stream, lineterminator="\n")
    out.writerow(header)
    out.writerows(rows)
