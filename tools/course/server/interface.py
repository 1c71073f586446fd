"""docs/interface.md's two tables made from what they describe: the
routes from the application's url_map, each answered as its view's
docstring says (its "Fields:" paragraph, the fields), and the bounds from
BOUNDS.  The prose around them is written by hand; each table stands
between its two markers.  `make reference` writes them;
tests/test_reference.py fails when the page differs from what this makes.

    python3 -m course.server.interface      (from tools/; make reference)"""

import inspect
import sys

from flask import Flask

from probe import ROOT

from .. import frontend
from ..reference import put_page
from ..errors import Failed, Refused
from . import BOUNDS, add_routes

PAGE = ROOT / "docs" / "interface.md"
BEGIN, END = "<!-- %s: made by `make reference`; edit the code, not this table -->", \
    "<!-- end of %s -->"
tool = frontend.Tool("interface")


def cell(text):
    return " ".join(str(text).split()).replace("|", "\\|")


def routes_table():
    """| request | fields | answer | of every route but HEAD and OPTIONS."""
    app = Flask(__name__, static_folder=None)
    add_routes(app)
    lines = ["| request | fields | answer |", "|---------|--------|--------|"]
    for rule in app.url_map.iter_rules():
        doc = inspect.getdoc(app.view_functions[rule.endpoint]) or ""
        parts = doc.split("\n\n")
        fields = " ".join(p[len("Fields:"):].rstrip(".") for p in parts
                          if p.startswith("Fields:"))
        answer = " ".join(p for p in parts if not p.startswith("Fields:"))
        for method in sorted(rule.methods - {"HEAD", "OPTIONS"}):
            lines.append("| `%s %s` | %s | %s |" % (method, rule.rule, cell(fields),
                                                     cell(answer)))
    return lines


def shown(value):
    """A bound's value as people read it: 4 KB, 8 MB, 0.5, `id` 300, ..."""
    if isinstance(value, dict):
        return ", ".join("`%s` %s" % (k, shown(v)) for k, v in value.items())
    if isinstance(value, int) and value >= 1 << 10 and value % (1 << 10) == 0:
        return "%g %s" % ((value / (1 << 20), "MB") if value % (1 << 20) == 0
                          else (value / (1 << 10), "KB"))
    return "%g" % value if isinstance(value, (int, float)) else str(value)


def bounds_table():
    lines = ["| setting | bound |", "|---------|-------|"]
    for name, (value, what) in BOUNDS.items():
        parts = value if isinstance(value, tuple) else (value,)
        lines.append("| `%s` | %s |" % (name, cell(what.format(*map(shown, parts)))))
    return lines


TABLES = {"routes": routes_table, "bounds": bounds_table}


def render(text):
    """The page `text` with each table between its markers made afresh."""
    for name, table in TABLES.items():
        begin, end = BEGIN % name, END % name
        if text.count(begin) != 1 or text.count(end) != 1 or text.index(begin) > text.index(end):
            raise Failed("%s: no place for the %s table (%s ... %s)"
                         % (PAGE.relative_to(ROOT), name, begin, end))
        head, rest = text.split(begin)
        text = "\n".join([head + begin, *table(), end + rest.split(end, 1)[1]])
    return text


def main(argv):
    if argv:
        raise Refused("usage: python3 -m course.server.interface (make reference)")
    put_page(PAGE, render(PAGE.read_text(encoding="utf-8")), tool.say)
    return 0


if __name__ == "__main__":
    frontend.run(tool, main, sys.argv[1:])
