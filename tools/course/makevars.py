"""make's variables as a tool's command line, read from the tool's own
parser: every option is a variable of its name in capitals (--time-format
is TIME_FORMAT=, --check is CHECK=1), every positional argument one of its
metavar (ROSTER=), so that a new option of a tool is a variable of its
target with no edit here or in the Makefile.

    makevars check TARGET           refuse what TARGET cannot take
    makevars run TARGET PYTHON...   run TARGET's tool with PYTHON (words)
    makevars help                   the targets and their variables

The Makefile hands each variable given on its command line as
COURSE_<NAME>, its value unexpanded, and their names as COURSE_GIVEN; a
variable of the environment is read from there as it is.  The rules:

- a value reaches the tool as one argument, whatever characters it holds,
  `$` included; a value that holds a newline is refused;
- a path that starts with a dash is given as ./-..., and any other value
  that does as --option=-..., so that no tool takes it for an option;
- a flag is NAME=1 (empty: not given); a repeatable option, or one that
  takes several values, is given as a comma-separated list (ROLE=a,b;
  an item that holds a comma needs the tool itself);
- an empty value is no value, but refused for what the target needs or
  what has a default;
- a command-line variable that the target does not take is refused in one
  line that names it, before anything is built or installed."""

import argparse
import difflib
import importlib
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

from probe import ROOT

from . import frontend
from .errors import Failed, Refused

MAKEFILE = ROOT / "Makefile"
# Metavars of options whose values are paths; a positional is one.
PATHS = {"FILE", "DIR", "SET", "EXPORT"}
# What `check` cannot read before set-up has installed it: a tool module
# that imports these is judged when it runs, after set-up.
OURS = {"course", "probe"}
tool = frontend.Tool("makevars")       # named for the target once known


@dataclass(frozen=True)
class Target:
    """A course target of the Makefile and the tool it runs."""
    module: str                 # the module whose parser() the tool's is
    needs: tuple = ()           # variables without which it cannot run
    unless: tuple = ()          # ... unless one of these asks for another mode
    renamed: dict = field(default_factory=dict)     # {dest: make's name}
    own: dict = field(default_factory=dict)         # {name: (default, what)}
    derived: dict = field(default_factory=dict)     # {name: format of own's}


TARGETS = {
    "handouts": Target("course.builds.handouts", needs=("ROSTER", "KEY"),
                       unless=("NEW_KEY", "MERGE", "REMOVE", "REISSUE")),
    "grade": Target("course.grading.grade", needs=("SUBMISSIONS",),
                    own={"OUT": ("handouts", "the set: ANSWERS is OUT/answers.csv "
                                             "unless given")},
                    derived={"ANSWERS": "{OUT}/answers.csv"}),
    "reveal": Target("course.builds.reveal"),
    "verify": Target("course.builds.verify", needs=("FROM",), renamed={"dir": "FROM"}),
    "serve": Target("course.server.serve", needs=("SET",)),
}


@dataclass
class Variable:
    """One make variable of a target: an argument of its tool."""
    name: str
    option: str                 # --time-format, or None for a positional
    kind: str                   # "value", "flag" or "list"
    path: bool
    metavar: str
    help: str
    default: object = None
    dest: str = None            # the parser's name for it
    nargs: object = None        # "+" or "*": the items follow one option

    def form(self):
        """How it is written on make's command line."""
        if self.kind == "flag":
            return "%s=1" % self.name
        word = self.metavar.lower()
        return "%s=%s" % (self.name, word + ",..." if self.kind == "list" else word)


def variable(action, renamed):
    """The make variable of one of the parser's arguments."""
    metavar = action.metavar or action.dest.upper()
    option = max(action.option_strings, key=len) if action.option_strings else None
    if action.nargs == 0:
        kind = "flag"
    elif isinstance(action, argparse._AppendAction) or action.nargs in ("+", "*"):
        kind = "list"
    else:
        kind = "value"
    name = option.lstrip("-").upper().replace("-", "_") if option else metavar
    return Variable(renamed.get(action.dest, name), option, kind,
                    not option or metavar in PATHS, metavar, shown_help(action),
                    action.default, dest=action.dest, nargs=action.nargs)


def shown_help(action):
    """An option's help as --help shows it: argparse's `%%` a percent sign."""
    return (action.help or "").replace("%%", "%")


def parser_of(target):
    return importlib.import_module(TARGETS[target].module).parser()


def variables(target, parser=None):
    """{name: Variable} of a target, in its tool's order: positionals
    first, then its options."""
    t = TARGETS[target]
    actions = [a for a in (parser or parser_of(target))._actions
               if not isinstance(a, argparse._HelpAction) and a.help != argparse.SUPPRESS]
    made = sorted((variable(a, t.renamed) for a in actions), key=lambda v: v.option is not None)
    found = {v.name: v for v in made}
    if len(found) != len(made) or set(found) & set(t.own):
        raise ValueError("make %s: two arguments of one variable" % target)
    for name, (default, what) in t.own.items():
        found[name] = Variable(name, None, "value", True, "DIR", what, default)
    return found


def needed(target, v):
    """" (needed)" after what a variable the target cannot run without is."""
    t = TARGETS[target]
    if v.name not in t.needs:
        return ""
    return " (needed%s)" % ("" if not t.unless else ", but for " + ", ".join(
        u + "=" for u in t.unless))


def usage(target, found):
    t = TARGETS[target]
    needed = [found[n] for n in t.needs]
    rest = [v for v in found.values() if v.name not in t.needs]
    return "usage: make %s %s" % (target, " ".join(
        [v.form() for v in needed] + ["[%s]" % v.form() for v in rest]))


# --- a target's command line from its variables ---

def given_names(environ):
    return environ.get("COURSE_GIVEN", "").split()


def raw_values(environ, names):
    """{name: value} of the variables given, on make's command line or
    in the environment, as they were given."""
    given = given_names(environ)
    values = {}
    for name in names:
        if name in given:
            values[name] = environ.get("COURSE_" + name, "")
        elif name in environ:
            values[name] = environ[name]
    return values


def refuse_unknown(target, found, environ):
    unknown = sorted(n for n in given_names(environ) if n not in found)
    if not unknown:
        return
    near = [m for n in unknown for m in difflib.get_close_matches(n.upper(), found, 1)]
    raise Refused("%s: %s of make %s%s; make help lists its variables" % (
        ", ".join(n + "=" for n in unknown),
        "not a variable" if len(unknown) == 1 else "not variables", target,
        " (%s?)" % ", ".join(m + "=" for m in near) if near else ""))


def judged(target, found, environ):
    """{name: value} of the variables given, checked; Refused, in one
    line, for the first thing wrong."""
    t = TARGETS[target]
    refuse_unknown(target, found, environ)
    values = raw_values(environ, found)
    for name, value in values.items():
        if "\n" in value:
            raise Refused("%s holds a newline: refused" % name)
    for name, value in values.items():
        v = found[name]
        if v.kind == "flag" and value not in ("", "1"):
            raise Refused("%s=%s: a flag is %s=1, or not given" % (name, value, name))
        if v.kind == "list" and value and "" in value.split(","):
            raise Refused("%s=%s: an empty item in a comma-separated list" % (name, value))
        if value == "" and (name in t.needs or name in t.derived or v.default not in
                            (None, False) or name in t.own):
            raise Refused(usage(target, found))
    values = {n: v for n, v in values.items() if v != ""}
    if not any(n in values for n in t.unless):
        missing = [n for n in t.needs if n not in values]
        if missing:
            raise Refused(usage(target, found))
    return values


def argv(target, found, values):
    """The tool's command line: positionals first, then options, in the
    parser's order, each only when given."""
    t = TARGETS[target]
    own = {n: values.get(n, d) for n, (d, _) in t.own.items()}
    for name, form in t.derived.items():
        values.setdefault(name, form.format(**own))
    words = []
    for v in found.values():
        if v.name not in values or v.name in t.own:
            continue
        value = values[v.name]
        items = value.split(",") if v.kind == "list" else [value]
        if v.path:
            items = ["./" + i if i.startswith("-") else i for i in items]
        if v.option is None:
            words += items
        elif v.kind == "flag":
            words.append(v.option)
        elif v.nargs in ("+", "*"):
            words += [v.option, *items]
        else:
            for item in items:
                words += ["%s=%s" % (v.option, item)] if item.startswith("-") \
                    else [v.option, item]
    return words


# --- the Makefile's own words: its targets, and make's own variables ---

def documented(makefile=MAKEFILE):
    """([(target, what)], {variable: what}) from the Makefile's `## `
    comments: above a rule, what the target does; `## NAME: what` above
    MAKE_OWN, make's own variables, which every target takes."""
    targets, own, doc = [], {}, []
    for line in Path(makefile).read_text().splitlines():
        if line.startswith("## "):
            doc.append(line[3:].strip())
            continue
        rule = re.match(r"([a-z][a-z-]*):(?!=)", line)
        if rule and doc:
            targets.append((rule.group(1), " ".join(doc)))
        elif line.startswith("MAKE_OWN =") and doc:
            own = dict(d.split(": ", 1) for d in doc)
            named = line.split("=", 1)[1].split()
            if sorted(named) != sorted(own):
                raise Refused("%s: MAKE_OWN names %s; its comments %s" % (
                    makefile, " ".join(named), " ".join(own)))
        doc = []
    return targets, own


def help_text():
    targets, own = documented()
    lines = []
    for name, what in targets:
        if name in TARGETS:
            try:
                found = variables(name)
            except ModuleNotFoundError as e:
                lines += ["make %s: %s" % (name, what),
                          "    (its variables once its packages are installed: %s)" % e.name, ""]
                continue
            lines += [usage(name, found)[len("usage: "):], "    " + what]
            lines += ["    %-22s %s%s" % (v.form(), v.help, needed(name, v))
                      for v in found.values()]
        else:
            lines += ["make %s" % name, "    " + what]
        lines.append("")
    lines.append("Every target also takes " + "; ".join(
        "%s=, %s" % kv for kv in own.items()) + ".")
    return "\n".join(lines + ["", "How the course targets take their values:", rules()])


def rules():
    """The rules of the values, as this module's docstring gives them."""
    return __doc__[__doc__.index("\n- "):].strip()


def main(argv_):
    if argv_[:1] == ["help"]:
        print(help_text())
        return 0
    if len(argv_) < 2 or argv_[0] not in ("check", "run") or argv_[1] not in TARGETS \
            or (argv_[0] == "run") != (len(argv_) > 2):
        raise Refused("usage: makevars check TARGET | run TARGET PYTHON... | help")
    command, target, program = argv_[0], argv_[1], argv_[2:]
    tool.name = "make " + target
    try:
        found = variables(target)
    except ModuleNotFoundError as e:
        if command == "check" and (e.name or "").split(".")[0] not in OURS:
            return 0            # set-up installs it; `run` judges after it
        raise Failed("cannot read the options of tools/%s: no module %s" % (target, e.name)) \
            from None
    try:
        values = judged(target, found, os.environ)
    except Refused as e:
        if not str(e).startswith("usage: "):
            raise
        print(e, file=sys.stderr, flush=True)       # a usage line is make's own
        return Refused.status
    if command == "run":
        words = [*program, "tools/" + target, *argv(target, found, values)]
        held = {"COURSE_GIVEN", *("COURSE_" + n for n in given_names(os.environ))}
        env = {k: v for k, v in os.environ.items() if k not in held}
        try:
            os.execvpe(words[0], words, env)
        except OSError as e:
            raise Refused("%s: %s" % (words[0], e.strerror)) from None
    return 0
