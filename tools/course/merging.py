"""Sets made apart joined into one: parts of a roster made on several
machines from one course key and one toolchain (tools/handouts --merge
SET... --out DIR).  Every message comes from the key and the id alone, so
each part holds exactly the files the whole set would give its learners;
the join keeps them byte for byte and writes the instructor's files of the
whole.  Sets that could not be parts of one course are refused: another
key, another toolchain, another course record, a learner in two of them."""

import os
import shutil
from pathlib import Path

from . import courseset, message, names, private
from .courseset import (ANSWERS, ANSWERS_HEADER, BUILDINFO, COURSE, FOLDER,
                        LEARNERS, LEARNERS_HEADER, MAILMERGE, MAILMERGE_HEADER,
                        REMOVED)
from .table import Refused


class Part:
    """One set to be joined, read and checked against its MANIFEST."""

    def __init__(self, path):
        self.path = Path(path)
        if not self.path.is_dir():
            raise Refused("%s: not a folder of handouts" % path)
        self.set = courseset.Set(path)
        differ = courseset.changed(path, self.set.files)
        if differ:
            raise Refused("%s: files of the set were changed or removed since it "
                          "was made: %s" % (path, courseset.listing(differ)))
        if self.set.kept_answers():
            raise Refused("%s holds answer keys that --force replaced (%s): "
                          "only sets made once join" % (
                              path, courseset.listing(self.set.kept_answers())))
        self.buildinfo = (self.path / BUILDINFO).read_bytes()
        self.course = (self.path / COURSE).read_bytes()


def read_parts(paths, key):
    """The parts, each checked against the first and against `key`."""
    parts = [Part(p) for p in paths]
    first = parts[0]
    words = message.Words(*message.load_words())
    owner, folder, said = {}, {}, {}
    for part in parts:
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
            if not any(message.derive(key, ident, words, attempt)[0] == row["message"]
                       for attempt in range(1000)):
                raise Refused("this key does not give the messages of %s (learner "
                              "%s): not the key the set was made with"
                              % (part.path, ident))
    return parts


def learners_files(part, ident):
    """The paths, relative, of a learner's folder and zip in a part."""
    name = part.set.learners[ident]["name"]
    return [rel for rel in part.set.files
            if rel == "%s/%s.zip" % (FOLDER, name)
            or rel.startswith("%s/%s/" % (FOLDER, name))]


def join(parts, staging, say):
    """The whole set in `staging`: every learner's files by hard link (a
    copy where links cannot be made), checked against its part's
    MANIFEST, and the instructor's files of the whole."""
    (staging / FOLDER).mkdir(mode=0o700)
    answers, learners, removed = [], [], []
    for part in parts:
        for row in part.set.answers:
            for rel in learners_files(part, row["id"]):
                dst = staging / rel
                dst.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
                try:
                    os.link(part.path / rel, dst)
                except OSError:
                    shutil.copyfile(part.path / rel, dst)
                if courseset.sha256(dst) != part.set.files[rel]:
                    raise Refused("%s changed while this run read it"
                                  % (part.path / rel))
            answers.append(row)
            learners.append(part.set.learners[row["id"]])
        removed += part.set.removed
        say("joined %s: %d learners" % (part.path, len(part.set.answers)))
    courseset.write_table(staging / ANSWERS, ANSWERS_HEADER,
                          [[r[c] for c in ANSWERS_HEADER] for r in answers])
    courseset.write_table(staging / LEARNERS, LEARNERS_HEADER,
                          [[r[c] for c in LEARNERS_HEADER] for r in learners])
    if removed:
        courseset.write_table(staging / REMOVED, ANSWERS_HEADER,
                              [[r[c] for c in ANSWERS_HEADER] for r in removed])
    courseset.write_table(staging / MAILMERGE, MAILMERGE_HEADER,
                          [[r["id"], r["email"], "%s/%s.zip" % (FOLDER, r["name"])]
                           for r in learners])
    (staging / COURSE).write_bytes(parts[0].course)
    (staging / BUILDINFO).write_bytes(parts[0].buildinfo)
    courseset.write_manifest(staging)
    return len(answers)


def merge(paths, out, key, say, sig, mask):
    """tools/handouts --merge: the parts joined into a new set at `out`."""
    out = Path(out)
    if out.exists() or out.is_symlink():
        raise Refused("%s exists: --merge makes a new set" % out)
    for path in paths:
        real = Path(os.path.realpath(path))
        if real == Path(os.path.realpath(out)) or real in Path(os.path.realpath(out)).parents:
            raise Refused("--out %s is inside the part %s" % (out, path))
    parts = read_parts(paths, key)
    parent = out.absolute().parent
    parent.mkdir(parents=True, exist_ok=True)
    prefix = ".%s.handouts-" % out.name
    for gone in private.sweep(parent, prefix):
        say("removed %s, which a run killed outright left" % gone)
    staging = private.Folder(parent, prefix)
    try:
        count = join(parts, staging.path, say)
        staging.unlock_file()
        courseset.move_into_place(staging.path, out, False, sig.commit)
    finally:
        if not sig.committed:
            staging.remove()
    staging.release()
    courseset.publish(out, mask)
    return count
