"""docs/reference.md, the command reference, made from what it describes:
every tool's help from the tool's own parser, every make target and its
variables from the Makefile and course/makevars.py.  `make reference`
writes it; tests/test_reference.py fails when the page differs from what
this makes, so that it cannot drift from the tools.

    python3 -m course.reference     (from tools/; make reference)"""

import argparse
import os
import re
import sys
import tempfile

from probe import ROOT

from . import frontend, makevars
from .errors import Refused

PAGE = ROOT / "docs" / "reference.md"
TOOLS = ("handouts", "grade", "serve", "reveal", "verify")
tool = frontend.Tool("reference")

HEAD = """\
# Command reference

<!-- Made by `make reference` from the tools' own parsers and the Makefile;
a test fails when it differs from them.  Edit those, not this page. -->

Every course tool in `tools/` runs as `tools/NAME [options]` or through
make, as `make NAME VARIABLE=value...`: each option of a tool is a variable
of its target with the option's name in capitals (`--time-format F` is
`TIME_FORMAT=F`, `--check` is `CHECK=1`), each positional argument one of
its metavar.  [The make targets](#make-targets) come first, then
[each tool's options](#the-tools).
"""


def cell(text):
    return " ".join(str(text).split()).replace("|", "\\|") or "-"


def code(text):
    return "`%s`" % text if text else "-"


def paragraphs(text):
    """Text as the tool prints it, as Markdown paragraphs."""
    blocks = re.split(r"\n\s*\n", text.strip())
    return "\n\n".join(" ".join(b.split()) for b in blocks)


def option_form(action):
    """--key FILE, or ROSTER for a positional."""
    metavar = action.metavar or action.dest.upper()
    if not action.option_strings:
        return metavar
    option = max(action.option_strings, key=len)
    return option if action.nargs == 0 else "%s %s%s" % (
        option, metavar, " ..." if action.nargs in ("+", "*") else "")


def synopsis(p):
    """The usage line: the parser's own, or one made from its arguments
    (argparse's own wraps differently from one Python to the next)."""
    if p.usage:
        return p.usage
    words = []
    for a in p._actions:
        if isinstance(a, argparse._HelpAction) or a.help == argparse.SUPPRESS:
            continue
        form = option_form(a)
        words.append(form if not a.option_strings and a.nargs not in ("?", "*")
                     and a.required else "[%s]" % form)
    return " ".join([p.prog] + words)


def target_section(name, what, found):
    t = makevars.TARGETS[name]
    lines = ["### make %s" % name, "", paragraphs(what[:1].upper() + what[1:]) + ".", "",
             "    " + makevars.usage(name, found)[len("usage: "):], "",
             "| variable | of tools/%s | what |" % name, "|---|---|---|"]
    for v in found.values():
        if v.name in t.own:
            of = "make's own (default `%s`)" % t.own[v.name][0]
        else:
            of = code(v.option + ("" if v.kind == "flag" else " " + v.metavar)
                      if v.option else v.metavar)
            if v.kind == "list":
                of += ", once for each item"
        lines.append("| %s | %s | %s%s |" % (code(v.form()), of, cell(v.help),
                                           makevars.needed(name, v)))
    for name_, form in t.derived.items():
        lines += ["", "`%s` is `%s` unless given." % (name_, form.replace("{", "").replace("}", ""))]
    return lines


def targets_part():
    targets, own = makevars.documented()
    lines = ["## make targets", "", "| target | what it does |", "|---|---|"]
    lines += ["| [`make %s`](#make-%s) | %s |" % (t, t, cell(w)) if t in makevars.TARGETS
              else "| `make %s` | %s |" % (t, cell(w)) for t, w in targets]
    lines += ["", "Every target also takes make's own variables:", "",
              "| variable | what |", "|---|---|"]
    lines += ["| `%s=` | %s |" % (n, cell(w)) for n, w in own.items()]
    lines += ["", "How the course targets take their variables:", "", makevars.rules(), ""]
    for t, w in targets:
        if t in makevars.TARGETS:
            lines += target_section(t, w, makevars.variables(t)) + [""]
    return lines


def tool_section(name):
    p = makevars.parser_of(name)
    found = {v.dest: v for v in makevars.variables(name, p).values() if v.dest}
    lines = ["### tools/%s" % name, "", "    " + synopsis(p), ""]
    if p.description:
        lines += [paragraphs(p.description), ""]
    lines += ["| argument | make | what |", "|---|---|---|"]
    for a in p._actions:
        if isinstance(a, argparse._HelpAction) or a.help == argparse.SUPPRESS:
            continue
        v = found.get(a.dest)
        lines.append("| %s | %s | %s |" % (code(option_form(a)),
                                            code(v.form()) if v else "-",
                                            cell(makevars.shown_help(a))))
    if p.epilog:
        lines += ["", paragraphs(p.epilog)]
    return lines


def render():
    lines = [HEAD] + targets_part() + ["## The tools", "",
                                       "Each tool's `--help`, as its parser gives it.", ""]
    for name in TOOLS:
        lines += tool_section(name) + [""]
    return "\n".join(lines).rstrip("\n") + "\n"


def put_page(page, text, say):
    """A page of docs/ in place at once, for everyone to read; said by `say`."""
    page.parent.mkdir(exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=page.parent, prefix=".%s." % page.stem)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.replace(tmp, page)
    except BaseException:
        os.unlink(tmp)
        raise
    say("wrote %s" % page.relative_to(ROOT))


def main(argv):
    if argv:
        raise Refused("usage: python3 -m course.reference (make reference)")
    put_page(PAGE, render(), tool.say)
    return 0


if __name__ == "__main__":
    frontend.run(tool, main, sys.argv[1:])
