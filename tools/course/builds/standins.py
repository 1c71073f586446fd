"""A set laid out as tools/handouts lays one out, by the same writers
(names.folder_names, message.derive_all, packing.pack,
courseset.write_files, placing.publish), with a few bytes standing in for
each learner's programs, holding the learner's table once as a real
pair does: for the server and the grader where nothing is
compiled, and for a class too large to build."""

import tempfile
from pathlib import Path

from . import linking, packing, placing
from ..sets import courserecord, courseset, message, names

TASK = "a stand-in\n"


def write(out, roster, key, deadline=None, timezone="UTC", words="Reverse engineering",
          hand_in="Hand in the message.", course=None, programs=True):
    """The set in `out` of `roster` ((id, email), ...) with the course key
    `key` (bytes); programs=False: the instructor's files alone."""
    out = Path(out)
    ids = [i for i, _ in roster]
    messages = message.derive_all(key, ids)
    folders = names.folder_names(ids)
    course = course or courserecord.made(timezone, deadline, words, hand_in)
    (out / courseset.FOLDER).mkdir(parents=True)
    answers, learners = [], {}
    with tempfile.TemporaryDirectory() as tmp:
        for ident, email in roster:
            sums = ["0" * 64, "1" * 64]
            if programs:
                built = Path(tmp) / folders[ident]
                built.mkdir()
                table = linking.table_bytes(message.header(messages[ident][1]))
                for program in courseset.PROGRAMS:
                    (built / program).write_bytes(b"a stand-in for %s\n%s\n" % (
                        program.encode(), table))   # the same around the table, as links are
                sums = packing.pack(out / courseset.FOLDER, folders[ident], ident,
                                    built, course, TASK)
            answers.append(dict(zip(courseset.ANSWERS_HEADER,
                                    [ident, messages[ident][0], *sums])))
            learners[ident] = dict(id=ident, name=folders[ident], email=email)
    courseset.write_files(out, answers, learners, course, TASK)
    placing.publish(out, 0o022)
    placing.seal(out)
    return out
