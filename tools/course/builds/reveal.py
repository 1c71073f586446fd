"""tools/reveal: the hidden galaxy of a handout folder, as the running
processes hold it (starchart under gdb, starchart.exe under winedbg),
checked against the folder's answer key: the expected message for dist/,
the set's answers.csv for a learner's folder of a set."""

import argparse
import os
import shutil
from pathlib import Path

from probe import DIST, MESSAGE, hidden, wine

from ..sets import courseset

from .. import frontend
from .checking import wine_scratch
from ..sets.courseset import NotNamed
from ..errors import Failed, Refused

tool = frontend.Tool("reveal")
DESCRIPTION = """\
Print the hidden galaxy of a handout folder (default dist/) as the running
processes hold it: starchart under gdb, starchart.exe under winedbg.
Addresses come from the files' symbol tables; nothing is read from the
source.  It fails if the two disagree, or disagree with the folder's answer
key: the expected message for dist/; for a learner's folder of a set
(SET/learners/NAME), the set's answers.csv, which must name it, and the
checksums it lists.  A learner's folder outside its set is refused."""


def answer_key(folder):
    """(message, {file: sha256}) that the folder must hold, or None where
    no answer key is beside it; refused for a learner's folder (TASK.txt,
    or SET/learners/NAME) outside its set, which has one somewhere."""
    if folder.resolve() == DIST.resolve():
        return MESSAGE, {}
    key = courseset.owner_of(folder)
    learners = Path(os.path.abspath(folder)).parent.name == courseset.FOLDER
    if key is None and (learners or courseset.kind(folder) == "learner"):
        raise Refused("%s: a learner's folder outside its set: no answer key (%s) "
                      "two folders up; reveal it as SET/%s/NAME" % (
                          folder, courseset.ANSWERS, courseset.FOLDER))
    return key


def windows(exe):
    """The hidden galaxy of `exe`, run from a folder of this run's own on
    Wine's C: drive, which goes with the run: no learner's file stays in
    the prefix."""
    with wine_scratch() as scratch:
        shutil.copyfile(exe, scratch / exe.name)
        return hidden.windows(scratch / exe.name)


def show(title, galaxy):
    life = "inhabited" if galaxy["inhabited"] == 1 else "not inhabited"
    print(title)
    print("  name       %s" % galaxy["name"].decode("ascii", "replace"))
    print("  distance   %d" % galaxy["distance"])
    print("  life       %d (%s)" % (galaxy["inhabited"], life))
    print("  message    %s" % galaxy["message"].decode("ascii", "replace"))


def parser():
    p = frontend.Parser(prog="reveal", usage="reveal [FOLDER]", description=DESCRIPTION,
                        formatter_class=argparse.RawDescriptionHelpFormatter,
                        statuses=dict(done="all agree",
                                      failed="they disagree, the key does not name "
                                             "the folder, or a debugger failed",
                                      refused="bad arguments or files"))
    p.add_argument("folder", metavar="FOLDER", nargs="?", type=Path, default=DIST,
                   help="a handout folder (default dist/)")
    return p


def main(argv):
    folder = parser().parse_args(argv).folder
    files = [folder / name for name in courseset.PROGRAMS]
    for f in files:
        if not f.is_file():
            raise Refused("no %s" % f)
    try:
        key = answer_key(folder)
    except NotNamed as e:
        raise Failed(str(e)) from None
    try:
        with wine.session():
            seen = [hidden.linux(files[0]), windows(files[1])]
    except (wine.WineError, RuntimeError) as e:
        raise Failed(str(e)) from None
    show("%s (gdb, stopped at main)" % files[0], seen[0])
    show("%s (winedbg, stopped at fill_starbase)" % files[1], seen[1])

    problems = []
    fields = ("name", "distance", "inhabited", "message")
    if len({tuple(g[k] for k in fields) for g in seen}) > 1:
        problems.append("the two files hold different hidden galaxies")
    if key is None:
        print("answer key: none found for %s" % folder)
    else:
        text, sums = key
        for f, galaxy in zip(files, seen):
            problems += ["%s: %s" % (f.name, p) for p in hidden.problems(galaxy, text)]
        for f in files:
            if f.name in sums and courseset.sha256(f) != sums[f.name]:
                problems.append("%s: not the file of the answer key" % f.name)
        print("answer key: %s%s" % (text, " (disagrees)" if problems else ""))
    if problems:
        raise Failed("\n".join(problems))
