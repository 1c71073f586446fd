"""A learner's program as a link, by the commands of a platform's own
build.  A CMake tree of the platform's preset (dist/'s, with ninja)
compiles the one source twice, as the program and (TABLE defined) as
dist/'s table alone, and links the two; the commands it runs, as ninja
lists them, then serve every learner, so that a learner's program is what
a fresh build with that learner's table gives, byte for byte:

- the table's object: the tree's own, with the learner's table in place
  of dist/'s.  A table is data alone, so its object differs from another
  table's in the table's bytes alone: each batch compiles its first
  learner's table by the tree's compile command, to show that it does;
- the link: the tree's link command, with the learner's object and
  program in place of the tree's; or the very linker command its driver
  runs, once a batch has shown that it gives the same bytes."""

import os
import re
import shlex
import shutil

from probe import ROOT

from ..sets import courseset, message

HEADER = "message_key.h"            # a table, in a folder of its own
KEY = ROOT / "src" / "key"          # dist/'s, which the trees compile
SOURCE = "src/starchart.cpp"
TABLE = "-DSTARCHART_TABLE"         # SOURCE's compile as the table alone
PRESETS = ("linux", "windows")      # of CMakePresets.json, a program each
PROGRAMS = dict(zip(PRESETS, courseset.PROGRAMS))
STAMP = "configured"                # what a tree was configured for
COMMENT = re.compile(r"/\*.*?\*/", re.S)
ENTRY = re.compile(r"\{\s*(underscore|\d+)\s*,\s*(\d+)\s*\}")


class BuildFailed(Exception):
    pass


def table_bytes(text):
    """The bytes of the table that message_key.h `text` holds, as the
    program's `key` records lie in memory: for each character its entry
    (0xff, -1, for an underscore) and its position.  ValueError when the
    text is not a table of the message: as many characters, as many
    underscores, each character from a visible name."""
    body = COMMENT.sub(" ", text)
    entries = ENTRY.findall(body)
    if not re.fullmatch(r"[\s,]*", ENTRY.sub("", body)) or len(entries) != message.LENGTH:
        raise ValueError("not a table of %d characters" % message.LENGTH)
    table = [None if e == "underscore" else (int(e), int(p)) for e, p in entries]
    if table.count(None) != message.WORDS - 1:
        raise ValueError("not %d underscores" % (message.WORDS - 1))
    if not all(t is None or (t[0] < len(message.NAMES) and t[1] < len(message.NAMES[t[0]]))
               for t in table):
        raise ValueError("a character from beyond the visible names")
    return bytes(b for t in table for b in ((0xff, 0) if t is None else t))


def read_table(path):
    try:
        return table_bytes(path.read_text(encoding="ascii"))
    except (UnicodeDecodeError, ValueError) as e:
        raise BuildFailed("%s: %s" % (path, e)) from None


def argv(line):
    """A command of ninja's list as a program's arguments: ninja wraps a
    link in `: && ... && :`."""
    words = shlex.split(line)
    while words[:1] == [":"] and words[1:2] == ["&&"]:
        words = words[2:]
    while words[-2:] == ["&&", ":"]:
        words = words[:-2]
    return words


def put(words, old, new):
    """words with the one word `old` replaced by `new`."""
    if words.count(old) != 1:
        raise BuildFailed("the build's command %s does not name %s once"
                          % (" ".join(words[:1]), old))
    return [new if w == old else w for w in words]


class Platform:
    """One platform's tree of the pool and the commands of its build."""

    def __init__(self, tree, preset):
        self.preset, self.path = preset, tree / preset
        self.program = PROGRAMS[preset]
        self.compile = self.link = None         # the build's commands
        self.own = None                 # the tree's table object, in the tree
        self.object = None              # its file name
        self.template = self.at = None  # its bytes; where the table lies in them
        self.ld = None                  # the linker's own command, as the driver runs it
        self.by_ld = False              # whether it gives the driver's bytes

    def configured(self, stamp):
        """Whether the tree was configured for `stamp`; if not, it is
        made afresh."""
        try:
            if (self.path / STAMP).read_text(encoding="utf-8") == stamp:
                return True
        except OSError:
            pass
        shutil.rmtree(self.path, ignore_errors=True)
        return False

    def configure_commands(self):
        return [["cmake", "--preset", self.preset, "-G", "Ninja", "-B", str(self.path)]]

    def build_commands(self):
        return [["cmake", "--build", str(self.path)],
                ["ninja", "-C", str(self.path), "-t", "commands", self.program]]

    def read(self, commands):
        """The table's compile and the link, from ninja's list of the
        commands that build the program; the tree's own table object."""
        lines = [argv(line) for line in commands.splitlines() if line.strip()]
        compiles = [w for w in lines if "-c" in w[:-1] and TABLE in w and
                    w[w.index("-c") + 1].replace(os.sep, "/").endswith("/" + SOURCE)]
        links = [w for w in lines if "-o" in w[:-1] and w[w.index("-o") + 1] == self.program]
        if len(compiles) != 1 or len(links) != 1:
            raise BuildFailed("%s: the build's commands are not a compile of %s "
                              "as the table (%s) and a link of %s"
                              % (self.path, SOURCE, TABLE, self.program))
        self.compile, self.link = compiles[0], links[0]
        self.own = self.compile[self.compile.index("-o") + 1]
        put(self.link, self.own, self.own)
        self.object = os.path.basename(self.own)
        self.template = (self.path / self.own).read_bytes()
        self.at = None

    def linker_commands(self):
        """The link's driver asked which linker it runs, and how (-###):
        it runs it through collect2, two processes more for each link."""
        return [[self.link[0], "-print-prog-name=ld"], self.link + ["-###"]]

    def read_linker(self, ld, listing):
        """The linker's command, from the driver's -### listing: collect2's
        arguments, which it hands on to the linker, but those of the LTO
        plugin (nothing here is compiled for link-time optimisation)."""
        calls = [w for w in (shlex.split(line) for line in (listing or "").splitlines()
                             if line.startswith(" "))
                 if w and os.path.basename(w[0]) == "collect2"]
        self.ld = None
        if ld and len(calls) == 1:
            words, skip = [shutil.which(ld.strip()) or ld.strip()], False
            for w in calls[0][1:]:
                if not skip and w != "-plugin" and not w.startswith("-plugin-opt="):
                    words.append(w)
                skip = w == "-plugin"
            self.ld = words

    def compile_command(self, folder):
        """The tree's compile of the table, for the table in `folder`."""
        obj = str(folder / self.compiled())
        words = put(self.compile, "-I" + str(KEY), "-I" + str(folder))
        for flag, new in (("-o", obj), ("-MT", obj), ("-MF", obj + ".d")):
            if flag in words[:-1]:
                words[words.index(flag) + 1] = new
        return words

    def prove(self, folder):
        """After compile_command(folder) has run: the tree's own object,
        with the bytes of dist/'s table swapped for those of `folder`'s,
        must be the very object the compiler made of `folder`'s."""
        theirs, mine = read_table(KEY / HEADER), read_table(folder / HEADER)
        at = self.template.find(theirs)
        if at < 0 or self.template.find(theirs, at + 1) >= 0:
            raise BuildFailed("%s: dist/'s table is not once in its object" % self.path)
        self.at = at
        made = (folder / self.compiled()).read_bytes()
        if self.table_object(mine) != made:
            raise BuildFailed("%s: a table's object differs from dist/'s in more "
                              "than the table's bytes; the learners' objects cannot "
                              "be made from it" % (folder / self.compiled()))

    def compiled(self):
        return "compiled-" + self.object

    def table_object(self, table):
        """The object of a table of bytes `table` (after prove())."""
        return self.template[:self.at] + table + self.template[self.at + len(table):]

    def link_command(self, folder, by_ld=None):
        """The tree's link, for the program of the table object in `folder`:
        the program, and anything the link writes beside it, in `folder`.
        By the linker alone when it has been shown to give the driver's
        bytes (or when `by_ld` says so, to show it)."""
        if by_ld if by_ld is not None else self.by_ld:
            words = put(self.ld, self.own, str(folder / self.object))
            if "--out-implib" in words[:-1]:
                at = words.index("--out-implib") + 1
                words[at] = str(folder / os.path.basename(words[at]))
        else:
            words = put(self.link, self.own, str(folder / self.object))
            implib = "-Wl,--out-implib,"
            words = [implib + str(folder / os.path.basename(w[len(implib):]))
                     if w.startswith(implib) else w for w in words]
        words[words.index("-o") + 1] = str(folder / self.program)
        return words
