"""Folder and zip names for learners that are safe wherever a set goes:
Windows, macOS, a USB stick's FAT, a shell, a CMake build.  A learner's
name is the id itself whenever the id is safe; otherwise the id made safe,
with a mark from the id's own hash so that it stays the same whoever else
is on the roster."""

import hashlib
import unicodedata

from ..errors import Refused

MAX_BYTES = 64
# Windows reserves these names whatever follows the first dot.
RESERVED = ({"con", "prn", "aux", "nul"}
            | {"%s%s" % (d, n) for d in ("com", "lpt") for n in "0123456789¹²³"})
# Windows refuses the first nine; shells and CMake read the rest specially.
UNSAFE = set('<>:"/\\|?*') | set("`$;[]")
INVISIBLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"}


def mark(ident):
    return "~" + hashlib.sha256(ident.encode()).hexdigest()[:8]


def cut(text, size):
    """`text` in at most `size` UTF-8 bytes, cut between characters."""
    return text.encode()[:size].decode(errors="ignore")


def made_safe(ident):
    """`ident` with every unsafe character replaced; the same string when it is
    safe on its own."""
    name = "".join("_" if c in UNSAFE or unicodedata.category(c) in INVISIBLE
                   or (c.isspace() and c != " ") else c
                   for c in unicodedata.normalize("NFC", ident))
    if name in (".", "..") or name.startswith("."):
        name = "_" + name[1:]
    if name.endswith((".", " ")):
        name = name.rstrip(". ") + "_"
    if name.split(".")[0].rstrip(" ").casefold() in RESERVED:
        name = "_" + name
    return name


def key(name):
    return unicodedata.normalize("NFC", name).casefold()


def plain(ident):
    """The id itself, when it may be a folder's name as it stands; else None."""
    name = made_safe(ident)
    if name == ident and len(name.encode()) <= MAX_BYTES and not key(name).endswith(".zip"):
        return name
    return None


def marked(ident):
    """The id made safe, cut, with the mark of its hash: the name of an id
    that is not safe, or that another id cannot be told apart from."""
    suffix = mark(unicodedata.normalize("NFC", ident))
    return cut(made_safe(ident), MAX_BYTES - len(suffix)) + suffix


def is_name_of(ident, name):
    """Whether `name` is a folder name that folder_names gives `ident`: a set
    whose learners.csv says otherwise (`../x`, `/etc`) is not one it made."""
    return name in (plain(ident), marked(ident))


def folder_names(learners, taken=None, path=None):
    """{id: name} for learners (Learners, or ids), each name safe and told
    apart from every other after NFC and case folding, never ending in .zip
    (a learner's zip sits beside the folders), at most 64 UTF-8 bytes.
    `taken` ({id: name}) keeps the names a set already gave.  Refused,
    listing them with their lines, for ids that cannot be told apart."""
    taken = dict(taken or {})
    where = {}
    for learner in learners:
        ident = getattr(learner, "id", learner)
        where.setdefault(ident, getattr(learner, "line", None))
    plains, counts = {}, {}
    for name in taken.values():
        counts[key(name)] = counts.get(key(name), 0) + 2
    for ident in where:
        if ident in taken:
            continue
        name = plain(ident)
        if name is not None:
            plains[ident] = name
            counts[key(name)] = counts.get(key(name), 0) + 1
    names, owner, problems = {}, {key(n): i for i, n in taken.items()}, []
    for ident in where:
        if ident in taken:
            names[ident] = taken[ident]
            continue
        name = plains.get(ident)
        if name is None or counts[key(name)] > 1:
            name = marked(ident)
        if key(name) in owner:
            other = owner[key(name)]
            problems.append("%sid %r cannot be told apart from %sid %r, even by "
                            "a folder name made safe"
                            % (at(path, where[ident]), ident,
                               at(None, where.get(other)), other))
            continue
        owner[key(name)] = ident
        names[ident] = name
    if problems:
        raise Refused("\n".join(problems))
    return names


def at(path, line):
    return "".join(("%s: " % path if path else "",
                    "line %d: " % line if line else ""))
