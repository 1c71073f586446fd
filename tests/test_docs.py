"""The guides held to the tools' own words: every line docs/failures.md
quotes is one that a tool, tools/setup or the command-line layer can say
(its variable parts as `…`), and its statuses are errors.py's map; the
rosters' table of docs/course.md names each platform as the tools do."""

import ast
import re

from probe import ROOT

from course import errors
from course.platforms import shapes

PAGE = ROOT / "docs/failures.md"
TOOLS = ROOT / "tools"
FIELD = re.compile(r"%(\([^)]*\))?[-#0 +]*(\d+|\*)?(\.\d+)?[sdrifx]")
SHELL = re.compile(r"\$(\{[^}]*\}|\([^)]*\)|[A-Za-z_][A-Za-z_0-9]*|\d)")


def said():
    """Every string of the tools' code, its fields as `…`: the Python
    modules' constants, the scripts', and tools/setup's echo lines."""
    texts = []
    for path in [*TOOLS.glob("course/**/*.py"), *TOOLS.glob("probe/*.py"),
                 *(TOOLS / n for n in ("handouts", "grade", "serve", "reveal", "verify"))]:
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                texts.append(FIELD.sub("…", node.value).replace("%%", "%"))
    setup = SHELL.sub("…", (TOOLS / "setup").read_text())
    texts += [t.replace('\\"', '"') for t in re.findall(r'"((?:[^"\\]|\\.)*)"', setup)]
    return texts


def quoted():
    """The code that opens each table row of the page: the line as quoted."""
    lines = []
    for row in PAGE.read_text(encoding="utf-8").splitlines():
        m = re.match(r"\| (?:`` (.+?) ``|`([^`]+)`)", row)
        if m:
            lines.append(m.group(1) or m.group(2))
    return lines


def known(line, texts, patterns):
    """A part of one of the texts, or a whole one with its fields filled
    (a line made of two, such as a reason in a sentence)."""
    return any(line in t for t in texts) or any(p.fullmatch(line) for p in patterns)


def test_every_line_the_page_quotes_is_one_a_tool_says():
    texts = said()
    patterns = [re.compile(".*?".join(map(re.escape, t.split("…"))))
                for t in set(texts) if "…" in t and len(t.replace("…", "")) >= 15]
    lines = quoted()
    assert len(lines) > 40
    assert [line for line in lines if not known(line, texts, patterns)] == []


def test_the_page_gives_the_statuses_of_errors_map():
    text = PAGE.read_text(encoding="utf-8")
    for status, means in ((errors.DONE, "done"), (errors.Failed.status, errors.Failed.means),
                          (errors.Refused.status, errors.Refused.means),
                          ("128 + N", errors.Interrupted.means)):
        assert "| %s | %s" % (status, means) in text


def test_the_rosters_table_names_each_platform_as_the_tools_do():
    rows = [r for r in (ROOT / "docs/course.md").read_text(encoding="utf-8").splitlines()
            if r.startswith("| ")]
    for shape in vars(shapes).values():
        if isinstance(shape, shapes.Shape) and shape is not shapes.OTHER:
            assert any(r.startswith("| %s (`%s`)" % (shape.name, shape.key)) for r in rows), \
                shape.name
