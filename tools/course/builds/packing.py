"""A learner's pair packed for handing out: learners/NAME/ with the two
programs, SHA256SUMS, TASK.txt and BUILDINFO, and learners/NAME.zip of the
same, with fixed times, order and modes, so that the same pair always
gives the same bytes."""

import os
import shutil
import zipfile
from ..sets.courseset import BUILDINFO, PROGRAMS, SUMS, TASK as TASK_FILE, sha256

ZIP_TIME = (1980, 1, 1, 0, 0, 0)
MODES = ((PROGRAMS[0], 0o755), (PROGRAMS[1], 0o755), (SUMS, 0o644),
         (TASK_FILE, 0o644), (BUILDINFO, 0o644))

TASK = """\
{course}starchart: a reverse-engineering exercise
Learner: {id}
{deadline}
These two programs are yours alone:

    starchart       Linux, 32-bit x86
    starchart.exe   Windows, 32-bit x86, console

Each prints a "GALAXY DATABASE" of five galaxies.  Both also hide the
same sixth galaxy, which their report never shows.  Find it, in either
file or in both: its name, its distance from Earth, whether it is
inhabited, and the message that it carries.

Running them

    Linux:    ./starchart
              (if unzipping lost its mode: chmod +x starchart)
              On 64-bit Debian or Ubuntu it needs the 32-bit C library:
                  sudo dpkg --add-architecture i386
                  sudo apt-get update
                  sudo apt-get install libc6:i386
    Windows:  starchart.exe, in a console (cmd or PowerShell)
              or under Wine on Linux: wine starchart.exe

Checking them

    Your files' SHA-256 checksums, also in SHA256SUMS
    (on Linux: sha256sum -c SHA256SUMS):

{sums}
Handing in

    Hand in the hidden message alone, exactly as you find it: 20
    characters, case as it stands, nothing around it.  Your id is {id}.
    The message is yours alone: nobody else's files carry it.

{hand_in}
"""


def deadline_text(course):
    """'Deadline: ...' in the course's zone, named, and the late policy
    when there is one; or nothing."""
    if course.deadline is None:
        return ""
    late = "" if course.late.none else "Late: %s\n" % course.late.words(course.shown)
    return "Deadline: %s\n%s" % (course.shown(course.deadline), late)


def task(ident, sums, course):
    """TASK.txt of a learner: the course's words, the deadline, the files,
    and how to hand in as a paragraph of its own."""
    hand_in = (course.hand_in or "Hand it in the way your course asks.").strip()
    return TASK.format(
        course=(course.words.strip() + "\n\n") if course.words else "",
        id=ident, deadline=deadline_text(course),
        sums="".join("    " + s for s in sums),
        hand_in="\n".join("    " + line if line.strip() else ""
                          for line in hand_in.splitlines()))


def pack(learners, name, ident, built, course, buildinfo):
    """learners/NAME/ and learners/NAME.zip from the programs in `built`;
    returns the two programs' checksums.  Files are the owner's alone until
    the set is moved into place."""
    folder = learners / name
    folder.mkdir(mode=0o700)
    sums = []
    for file in PROGRAMS:
        shutil.copyfile(built / file, folder / file)
        os.chmod(folder / file, 0o700)
        sums.append("%s  %s\n" % (sha256(folder / file), file))
    (folder / SUMS).write_text("".join(sums))
    (folder / TASK_FILE).write_text(task(ident, sums, course), encoding="utf-8")
    (folder / BUILDINFO).write_text(buildinfo, encoding="utf-8")
    with open(learners / (name + ".zip"), "wb") as f:
        write_zip(f, folder, name)
    return [s.split()[0] for s in sums]


def write_zip(f, folder, name):
    """The zip of the learner's folder `folder` (named `name`) into `f`:
    its files alone, in MODES' order, times and modes; the same folder
    always gives the same bytes."""
    with zipfile.ZipFile(f, "w") as z:
        for file, mode in MODES:
            info = zipfile.ZipInfo("%s/%s" % (name, file), ZIP_TIME)
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, (folder / file).read_bytes(), compresslevel=6)
