"""Sets made apart joined into one: parts of a roster made on several
machines from one course key and one toolchain (tools/handouts --merge
SET... --out DIR).  Every message comes from the key and the id alone, so
each part holds exactly the files the whole set would give its learners;
the join keeps them byte for byte and writes the instructor's files of the
whole.  Sets that could not be parts of one course are refused: another
key, another toolchain, another course record, a learner in two of them,
a part of a roster (--part) missing or given twice (each knows its
number, PART: they join in its order, whatever the order given).  What a part holds is proved, not
taken from its MANIFEST: each learner's folder and zip hold exactly what
a learner's do (the zip made again from the folder), each of the
learner's programs holds that learner's table, where every program of the
set holds its own, and is every other learner's program but for its table
and what a link stamps of its own bytes (an ELF build id, a PE checksum),
and the first learner's is dist/'s so, when dist/ was built as the parts
were (their BUILDINFO); the answer key's checksums are the programs'."""

import hashlib
import io
import os
import shutil
import stat
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from ..sets import courseset, message, names, traces

from . import linking, packing, placing
from probe import DIST

from ..sets.courseset import BUILDINFO, COURSE, FOLDER, PROGRAMS, SUMS, TASK
from ..errors import Refused, settled


class Part:
    """One set to be joined, read and checked as a set is (courseset.Set:
    no link, no special file, its folders the safe names of their ids, its
    files what MANIFEST says)."""

    def __init__(self, path):
        self.path = Path(path)
        try:
            st = os.lstat(self.path)
        except FileNotFoundError:
            st = None
        if st is None or not stat.S_ISDIR(st.st_mode):
            raise Refused("%s: not a folder of handouts%s" % (
                path, " (a link: a part is given as the folder itself)"
                if st is not None and stat.S_ISLNK(st.st_mode) else ""))
        self.set = courseset.Set(path)
        if self.set.kept_answers():
            raise Refused("%s holds answer keys that --force replaced (%s): "
                          "only sets made once join" % (
                              path, courseset.listing(self.set.kept_answers())))
        self.buildinfo = courseset.read_bytes(self.path / BUILDINFO)
        self.course = courseset.read_bytes(self.path / COURSE)


def read_parts(paths, key):
    """The parts, each checked against the first and against `key`, in
    the order of their numbers."""
    parts = in_order([Part(p) for p in paths])
    first = parts[0]
    words = message.Words(*message.load_words())
    owner, folder, said = {}, {}, {}
    for part in parts:
        same_making(part, first)
        for row in part.set.answers:
            ident = row["id"]
            if ident in owner:
                raise Refused("learner %s is in both %s and %s: each learner "
                              "belongs to one part" % (ident, owner[ident], part.path))
            owner[ident] = part.path
            name = names.key(part.set.learners[ident]["name"])
            if name in folder:
                raise Refused("%s and %s give two learners the folder %s: made "
                              "whole, one would have another name"
                              % (folder[name], part.path,
                                 part.set.learners[ident]["name"]))
            folder[name] = part.path
            if row["message"] in said:
                # Made whole, the later of the two by id draws again.
                other, where = said[row["message"]]
                again, there = max((other, where), (ident, part.path))
                raise Refused("learners %s and %s, made apart, have the same message; "
                              "made whole, %s would have drawn another: tools/handouts "
                              "--reissue %s --key KEY --out %s, then merge again"
                              % (other, ident, again, again, there))
            said[row["message"]] = (ident, part.path)
            if not message.reproduces(key, ident, row["message"], words):
                raise Refused("this key does not give the messages of %s (learner "
                              "%s): not the key the set was made with"
                              % (part.path, ident))
    prove_all(parts, key, words)
    return parts


def in_order(parts):
    """The parts by their own numbers (PART), each of 1/N to N/N once;
    sets made of rosters apart (no --part), in the order given."""
    numbered = [p for p in parts if p.set.part]
    if not numbered:
        return parts
    if len(numbered) < len(parts):
        bare = next(p for p in parts if not p.set.part)
        raise Refused("%s has no part number (%s), %s has: only parts made with "
                      "--part K/N join by their numbers" % (
                          bare.path, courseset.PART, numbered[0].path))
    cuts = {p.set.part[1] for p in parts}
    if len(cuts) > 1:
        raise Refused("the parts are of different cuts of the roster: %s" % ", ".join(
            "%s is %d/%d" % ((p.path,) + p.set.part) for p in parts))
    n, by = cuts.pop(), {}
    for p in parts:
        k = p.set.part[0]
        if k in by:
            raise Refused("part %d/%d is given twice: %s and %s" % (k, n, by[k].path, p.path))
        by[k] = p
    missing = [k for k in range(1, n + 1) if k not in by]
    if missing:
        raise Refused("part%s %s of %d %s not given: --merge joins every part of the "
                      "roster" % ("s" if len(missing) > 1 else "",
                                  ", ".join("%d/%d" % (k, n) for k in missing), n,
                                  "are" if len(missing) > 1 else "is"))
    return [by[k] for k in range(1, n + 1)]


BUILD_ID = b"\x04\x00\x00\x00\x14\x00\x00\x00\x03\x00\x00\x00GNU\x00"  # its note's head


def shape(data, at, size):
    """A program's bytes but its table (`size` bytes at `at`) and what its
    link stamps of its own bytes: an ELF's build id (a digest of the rest),
    a PE's checksum.  Two learners' programs of one build have one shape."""
    data = bytearray(data)
    data[at:at + size] = bytes(size)
    if data[:4] == b"\x7fELF":
        note = data.find(BUILD_ID)
        if note >= 0:
            data[note + 16:note + 36] = bytes(20)
    elif data[:2] == b"MZ" and len(data) >= 0x40:
        checksum = int.from_bytes(data[0x3c:0x40], "little") + 4 + 20 + 64
        data[checksum:checksum + 4] = bytes(4)
    return hashlib.sha256(data).hexdigest()


def dist_shapes(parts):
    """{program: shape} of dist/, a fresh link of dist/'s table by the
    commands that link every learner's, when dist/ was built as the parts
    were (the same BUILDINFO); else {}."""
    try:
        if courseset.read_bytes(DIST / BUILDINFO) != parts[0].buildinfo:
            return {}
        table = linking.read_table(linking.KEY / linking.HEADER)
        shapes = {}
        for f in PROGRAMS:
            data = courseset.read_bytes(DIST / f)
            found = data.find(table)
            if found < 0 or data.find(table, found + 1) >= 0:
                return {}
            shapes[f] = shape(data, found, len(table))
        return shapes
    except (OSError, linking.BuildFailed):
        return {}


def prove_all(parts, key, words):
    """Every learner of every part proved (prove), on threads: the zips are
    made again, and reading and deflating wait on the disk and zlib."""
    at = {}                     # where every program of the set holds its table
    rows = [(part, row) for part in parts for row in part.set.answers]
    for f, s in dist_shapes(parts).items():
        at[("shape", f)], at[("dist", f)] = s, True
    for part, row in rows[:1]:
        prove(part, row, key, words, at)
    pool = ThreadPoolExecutor(os.cpu_count() or 4, thread_name_prefix="prove")
    try:
        for f in [pool.submit(prove, part, row, key, words, at) for part, row in rows[1:]]:
            settled(f).result()
    finally:
        pool.shutdown(cancel_futures=True)


def prove(part, row, key, words, at):
    """Refused unless the learner of `row` has exactly a learner's files:
    the programs the answer key's checksums name, each holding the table
    of the learner's message once and where the set's first learner's
    does (`at`: {program: offset}), SHA256SUMS, TASK.txt and BUILDINFO as
    packing writes them, and the zip that packing makes of the folder."""
    ident = row["id"]
    name = part.set.learners[ident]["name"]
    here = "%s: learner %s" % (part.path, ident)
    inside = "%s/%s/" % (FOLDER, name)
    files = part.set.files
    want = {courseset.zip_of(name)} | {inside + f for f, _ in packing.MODES}
    have = set(learners_files(part, ident))
    if have != want:
        odd = sorted(have ^ want)
        raise Refused("%s: %s %s; a learner's folder holds %s alone" % (
            here, "holds" if odd[0] in have else "lacks", courseset.listing(odd),
            ", ".join(f for f, _ in packing.MODES)))
    folder = part.path / FOLDER / name
    table = linking.table_bytes(message.header(
        message.table_of(key, ident, row["message"], words)))
    sums = []
    for f, column in zip(PROGRAMS, ("sha256_linux", "sha256_windows")):
        data = courseset.read_bytes(folder / f)
        if hashlib.sha256(data).hexdigest() != row[column]:
            raise Refused("%s: %s is not the file the answer key's checksum names"
                          % (here, f))
        found = data.find(table)
        if found < 0 or data.find(table, found + 1) >= 0 or at.setdefault(f, found) != found:
            raise Refused("%s: %s does not hold the learner's message (%s)" % (
                here, f, row["message"]))
        mine = shape(data, found, len(table))
        if at.setdefault(("shape", f), mine) != mine:
            raise Refused("%s: %s is not the program of the set's build: it differs "
                          "from %s beyond its table" % (
                              here, f, "dist/'s" if ("dist", f) in at else
                              "the first learner's"))
        sums.append("%s  %s\n" % (row[column], f))
    made = {SUMS: "".join(sums).encode(), BUILDINFO: part.buildinfo,
            TASK: packing.task(ident, sums, part.set.course).encode("utf-8")}
    for f, data in made.items():
        if courseset.read_bytes(folder / f) != data:
            raise Refused("%s: %s is not what tools/handouts writes for the learner"
                          % (here, f))
    zipped = io.BytesIO()
    packing.write_zip(zipped, folder, name)
    if hashlib.sha256(zipped.getvalue()).hexdigest() != files[courseset.zip_of(name)]:
        raise Refused("%s: %s does not hold exactly the learner's folder"
                      % (here, courseset.zip_of(name)))


def same_making(part, first):
    """Refused unless `part` was made as `first` was: one toolchain, one
    roster's ids, one course record."""
    if part.buildinfo != first.buildinfo:
        raise Refused("%s was built with another toolchain than %s (their %s "
                      "differ): parts join only from one toolchain"
                      % (part.path, first.path, BUILDINFO))
    made = (part.set.course.platform, part.set.course.id_column)
    if made != (first.set.course.platform, first.set.course.id_column):
        raise Refused("%s was made from a %s roster by %s, %s from a %s roster "
                      "by %s: the ids would not match" % (
                          part.path, made[0], made[1], first.path,
                          first.set.course.platform, first.set.course.id_column))
    if part.course != first.course:
        raise Refused("%s and %s have another %s (course words, deadline or "
                      "zone): their learners' TASK.txt would differ"
                      % (part.path, first.path, COURSE))


def learners_files(part, ident):
    """The paths, relative, of a learner's folder and zip in a part."""
    name = part.set.learners[ident]["name"]
    return [rel for rel in part.set.files
            if rel == courseset.zip_of(name)
            or rel.startswith("%s/%s/" % (FOLDER, name))]


def take(part, rel, dst):
    """A learner's file of a part into the new set: by hard link when it is
    the part's alone (one link, the file that was checked), else a copy;
    never through a link."""
    src = part.path / rel
    st = os.lstat(src)
    seen = part.set.stats.get(rel)
    if not stat.S_ISREG(st.st_mode) or seen is None or not os.path.samestat(st, seen):
        raise Refused("%s changed while this run read it" % src)
    linked = False
    if st.st_nlink == 1 and st.st_uid == os.geteuid():
        try:
            os.link(src, dst, follow_symlinks=False)
            linked = True
        except OSError:
            pass
    if not linked:
        with os.fdopen(courseset.open_file(src), "rb") as f, \
                open(dst, "xb") as out:
            shutil.copyfileobj(f, out)
    if courseset.sha256(dst) != part.set.files[rel]:
        raise Refused("%s changed while this run read it" % src)


def join(parts, staging, say):
    """The whole set in `staging`: every learner's files, checked against
    its part's MANIFEST, and the instructor's files of the whole, its
    learners in the order of the parts as given."""
    (staging / FOLDER).mkdir(mode=0o700)
    answers, learners, removed = [], {}, []
    for part in parts:
        for row in part.set.answers:
            for rel in learners_files(part, row["id"]):
                dst = staging / rel
                dst.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
                take(part, rel, dst)
            answers.append(row)
            learners[row["id"]] = part.set.learners[row["id"]]
        removed += part.set.removed
        say("joined %s: %d learners" % (part.path, len(part.set.answers)))
    courseset.write_files(staging, answers, learners, parts[0].course,
                          parts[0].buildinfo, removed)
    traces.carry([part.path for part in parts], staging)   # decoys, earlier terms
    return len(answers)


def merge(paths, out, key, say, warn, sig, mask):
    """tools/handouts --merge: the parts joined into a new set at `out`."""
    out = Path(out)
    if out.exists() or out.is_symlink():
        raise Refused("%s exists: --merge makes a new set" % out)
    for path in paths:
        real = Path(os.path.realpath(path))
        if real == Path(os.path.realpath(out)) or real in Path(os.path.realpath(out)).parents:
            raise Refused("--out %s is inside the part %s" % (out, path))
    parts = read_parts(paths, key)
    staging = placing.staging(out, say, warn)
    try:
        count = join(parts, staging.path, say)
        placing.move_into_place(staging.path, out, False, sig.commit)
    finally:
        if not sig.committed:
            staging.remove()
    placing.publish(out, mask)
    placing.seal(out)
    staging.release()
    return count
