"""docs/reference.md holds every tool's options and every make target's
variables, as the tools' parsers and the Makefile give them: the page is
what `make reference` makes of them now, byte for byte."""

import argparse
import os
import shutil
import subprocess

import pytest

from course import makevars, reference
from probe import ROOT


def test_the_page_is_what_the_tools_and_the_makefile_say():
    page = reference.PAGE.read_text() if reference.PAGE.is_file() else ""
    assert page == reference.render(), \
        "docs/reference.md differs from the tools and the Makefile: run make reference"


def section(text, heading):
    start = text.index(heading + "\n")
    end = text.find("\n### ", start + 1)
    return text[start:end if end != -1 else None]


@pytest.mark.parametrize("name", reference.TOOLS)
def test_the_page_names_every_option_and_variable(name):
    """Whatever the parsers add: each option with its help, each make
    variable in its target's section and its usage line."""
    text = reference.render()
    tool = section(text, "### tools/%s" % name)
    parser = makevars.parser_of(name)
    shown = parser._get_formatter()._expand_help      # the help as --help shows it
    for a in parser._actions:
        if isinstance(a, argparse._HelpAction) or a.help == argparse.SUPPRESS:
            continue
        assert "`%s`" % reference.option_form(a) in tool
        assert reference.cell(shown(a) if a.help else "-") in tool
    make = section(text[:text.index("## The tools")], "### make %s" % name)
    usage = makevars.usage(name, makevars.variables(name))[len("usage: "):]
    assert "    %s\n" % usage in make
    for v in makevars.variables(name).values():
        assert "| `%s` |" % v.form() in make and v.form() in usage
    for target, what in makevars.documented()[0]:
        assert "`make %s`" % target in text


def test_make_reference_writes_the_page(tmp_path):
    """The one command that makes it afresh, in a copy of this tree."""
    tree = tmp_path / "tree"
    shutil.copytree(ROOT, tree, symlinks=True, ignore=shutil.ignore_patterns(
        ".git", "build", "dist", "handouts", "__pycache__", "docs"))
    from course.server import interface
    # docs/interface.md's prose is written by hand: its tables alone are made.
    (tree / "docs").mkdir()
    prose = interface.PAGE.read_text(encoding="utf-8")
    for name in interface.TABLES:
        begin, end = interface.BEGIN % name, interface.END % name
        head, rest = prose.split(begin)
        prose = head + begin + "\n" + end + rest.split(end, 1)[1]
    (tree / "docs/interface.md").write_text(prose, encoding="utf-8")
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    proc = subprocess.run(["make", "-s", "reference"], cwd=tree, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "reference: wrote docs/reference.md\ninterface: wrote docs/interface.md\n"
    assert (tree / "docs/reference.md").read_text() == reference.render()
    assert (tree / "docs/interface.md").read_text() == interface.PAGE.read_text()
    for page in ("reference.md", "interface.md"):
        assert (tree / "docs" / page).stat().st_mode & 0o777 == 0o644


def test_the_servers_tables_are_its_routes_and_bounds():
    """docs/interface.md's tables of routes and bounds are what the
    application's url_map and BOUNDS make now; every route has its words."""
    from course.server import interface
    page = interface.PAGE.read_text(encoding="utf-8")
    assert page == interface.render(page), \
        "docs/interface.md's tables differ from the server: run make reference"
    routes = interface.routes_table()[2:]
    assert routes and all(not row.endswith("|  |") for row in routes), routes
