"""What a handouts run will do, read and checked before anything is
written: the roster (or the part of it this run makes), the course key,
the set already at --out (under its lock, for a run that changes it), the
course record, each learner's folder name and message, and what changes."""

import dataclasses
import os
from dataclasses import dataclass, field
from pathlib import Path

from probe import ROOT

from ..sets import coursekey, courserecord, courseset, message, names, traces

from . import placing

from ..platforms import rosters
from ..errors import Refused

MAX_PARTS = 1000


def plural(n, one, many=None):
    return "%d %s" % (n, one if n == 1 else many or one + "s")


@dataclass
class Plan:
    """What a run will do, read and checked before anything is written."""
    out: Path
    mode: str                       # fresh, force (replacing a set), add (changing one)
    replace: bool = False           # something is at `out`: an exchange, not a new name
    existing: courseset.Set = None  # the set at `out`, for force and add
    lock: placing.Lock = None       # the set's, held while the run changes it
    key: bytes = None
    roster: rosters.Roster = None
    course: courserecord.Course = None
    names: dict = field(default_factory=dict)       # {id: folder name}
    messages: dict = field(default_factory=dict)    # {id: (message, table)}
    build: list = field(default_factory=list)       # ids to build, in order
    rows: dict = field(default_factory=dict)        # {id: Learner} of new learners
    keep: list = field(default_factory=list)        # ids kept byte for byte
    removed: list = field(default_factory=list)
    reissued: list = field(default_factory=list)
    part: tuple = None              # (K, N) of --part
    change: str = None              # what changes, said before the move

    def release(self):
        if self.lock:
            self.lock.release()


def part_of(text):
    """--part K/N: (K, N), 1 <= K <= N, in ASCII digits (no other script's,
    no superscripts)."""
    k, sep, n = text.partition("/")
    if not (sep and (k + n).isascii() and k.isdigit() and n.isdigit()
            and 1 <= int(k) <= int(n) <= MAX_PARTS):
        raise ValueError("%r is not K/N, the K-th of N parts (1 <= K <= N <= %d)"
                         % (text, MAX_PARTS))
    return int(k), int(n)


def in_part(ids, part):
    """The ids of the K-th of N parts: the roster's learners, in its order,
    cut into N runs as even as can be, whatever lines, blank rows or
    encoding the export has; parts 1 to N joined are the roster."""
    if part is None:
        return list(ids)
    k, n = part
    return ids[(k - 1) * len(ids) // n:k * len(ids) // n]


def guard_out(out, roster, key):
    """Refuse an output folder that could hurt: inside the project's own
    build/ or dist/, the current folder, or the roster's or the key's
    folder or one above them."""
    real = Path(os.path.realpath(out))
    for inside in (ROOT / "build", ROOT / "dist"):
        inside = Path(os.path.realpath(inside))
        if real == inside or inside in real.parents:
            raise Refused("--out %s is inside the project's %s/, which its own "
                          "builds use; choose a folder outside it" % (out, inside.name))
    if real == Path(os.path.realpath(".")):
        raise Refused("--out %s is the current folder; a set goes into a "
                      "folder of its own" % out)
    for what, path in (("roster", roster), ("key", key)):
        if path is None:
            continue
        folder = Path(os.path.realpath(path)).parent
        if real == folder or real in folder.parents:
            raise Refused("--out %s holds the %s %s; a set goes into a folder "
                          "of its own, away from both" % (out, what, path))


def existing_set(p, args, say):
    """What is at --out already, and whether the run may go there: a run
    that changes a set holds its lock from here to its end (a run that
    only says what it would do takes none)."""
    out = p.out
    if p.mode == "add" and not p.replace:
        raise Refused("%s: no set there to change" % out)
    if not p.replace:
        return
    if not args.force and p.mode != "add":
        raise Refused("%s exists; --force replaces it" % out)
    if not args.check and courseset.manifest(out) is not None \
            and os.path.isdir(out) and not os.path.islink(out):
        p.lock = placing.Lock(out, say)
    existing = courseset.refuse_unless_replaceable(out, served_ok=p.mode == "add",
                                                   fast=p.mode == "add")
    if p.mode == "add" and existing is None:
        raise Refused("%s is not a set of handouts (no %s)" % (out, courseset.MANIFEST))
    p.existing = existing
    if existing and p.mode != "add":
        p.mode = "force"


def read_roster(args, old, say, warn):
    roster = rosters.read_roster(args.roster, id_column=args.id_column,
                                   encoding=args.encoding, roles=args.role,
                                   skip_blank_ids=args.skip_blank_ids,
                                   sheet_name=args.sheet)
    say("roster: " + roster.summary())
    for note in roster.notes:
        warn("roster: " + note)
    if not roster.learners:
        raise Refused("%s: no learners" % args.roster)
    if old and args.add:
        made = (old.course.platform, old.course.id_column)
        if made != (roster.platform, roster.column):
            raise Refused("%s was made from a %s roster by %s; this roster is "
                          "read as %s by %s: the ids would not match"
                          % (args.out, old.course.platform_name or made[0],
                             made[1], roster.platform_name, roster.column))
    return roster


def plan(args, say, warn=None, stage=None):
    """Read and check everything a run needs; nothing written.  Returns the
    plan: the roster, key, names, messages, and what changes.  With
    --check, every problem is said at once.  stage(name) is told as a
    stage begins."""
    warn, stage = warn or say, stage or (lambda name: None)
    out = Path(args.out)
    p = Plan(out, "add" if args.add or args.remove or args.reissue else "fresh")
    try:
        read_all(p, args, say, warn)
        if p.mode == "add":
            plan_change(p, args, p.existing, p.roster, say)
        else:
            plan_fresh(p, p.roster, p.existing, getattr(args, "part", None), stage)
    except BaseException:
        p.release()
        raise
    renamed = [(i, n) for i, n in p.names.items() if n != i and i in p.rows]
    if renamed:
        say("names: %s a folder and zip name safe everywhere: %s"
            % (plural(len(renamed), "learner gets", "learners get"),
               courseset.listing(["%s -> %s" % r for r in renamed])))
    return p


def read_all(p, args, say, warn):
    """The plan's inputs: the set at --out, the key, the roster, the course
    record; with --check every problem at once, else the first."""
    problems = []

    def attempt(step):
        try:
            step()
        except Refused as e:
            if not args.check:
                raise
            problems.append(str(e))

    if args.add and args.force:
        raise Refused("--add and --force do not go together: --add keeps the "
                      "learners' files, --force replaces them")
    attempt(lambda: guard_out(p.out, args.roster, args.key))
    p.replace = p.out.exists() or p.out.is_symlink()
    attempt(lambda: existing_set(p, args, say))
    old = p.existing
    if args.key:
        attempt(lambda: setattr(p, "key", coursekey.read(args.key, warn)))
    if args.roster:
        attempt(lambda: setattr(p, "roster", read_roster(args, old, say, warn)))
    attempt(lambda: setattr(p, "course", courserecord.made(
        args.timezone, args.deadline, args.course, args.hand_in,
        old.course if old else None, args.late)))
    if problems:
        raise Refused("\n".join(problems))
    if args.key and p.mode in ("fresh", "force"):       # a set made anew, here or over one
        warn_reused(args.key, p.course, warn)
    if p.roster:
        p.course = dataclasses.replace(p.course, platform=p.roster.platform,
                                       platform_name=p.roster.platform_name,
                                       id_column=p.roster.column)


def deadline_text(course):
    return course.deadline.isoformat() if course.deadline else ""


def warn_reused(key, course, warn):
    """Said when the key made a set of another course or term: its ids would
    get the same messages there as here."""
    others = coursekey.other_courses(key, course.words, deadline_text(course))
    if others:
        where, words, deadline = others[-1]
        warn("%s made %s of %s%s in %s: a learner of both, or one who takes the "
             "course again, gets the same message in each; make a new key for "
             "each course and term (--new-key)"
             % (key, "a set" if len(others) == 1 else "%d sets, the last" % len(others),
                "`%s`" % words if words else "a course", " (deadline %s)" % deadline
                if deadline else "", where))


def plan_fresh(p, roster, old, part, stage):
    """A new set, or one that replaces the set at --out: every learner of
    the roster (of its part), in the roster's order.  A part's names
    and messages are those of the whole roster, so that parts made apart
    join into the set made whole.  A set it replaces gives no learner a
    message it took back (retired)."""
    learners = roster.learners
    p.names = names.folder_names(learners)
    # A set replaced keeps its server folder: no learner draws its decoys.
    returning = {l.id for l in learners} - {r["id"] for r in old.answers} if old else ()
    p.messages = derive_all(p.key, [l.id for l in learners],
                            taken=retired(old, returning) | traces.taken(p.out) if old else ())
    stage("deriving")
    p.build, p.part = in_part([l.id for l in learners], part), part
    if not p.build:
        raise Refused("part %d/%d of %s holds no learner: the roster has %s"
                      % (part + (roster.path, plural(len(learners), "learner"))))
    p.names = {i: p.names[i] for i in p.build}
    p.messages = {i: p.messages[i] for i in p.build}
    p.rows = {l.id: l for l in learners if l.id in p.names}
    if old:
        before = {r["id"]: r["message"] for r in old.answers}
        now = {i: m for i, (m, _) in p.messages.items()}
        p.change = ("replacing the set in %s: %d learners kept, %d added, %d "
                    "removed; %d messages change; its answer key is kept as %s"
                    % (p.out, len(set(before) & set(now)),
                       len(set(now) - set(before)), len(set(before) - set(now)),
                       sum(before[i] != now[i] for i in set(before) & set(now)),
                       next_kept(old)))


def next_kept(old):
    taken = {int(rel.split(".")[1]) for rel in old.kept_answers()}
    return "answers.%d.csv" % (max(taken | {0}) + 1)


def plan_change(p, args, old, roster, say):
    """--add, --remove and --reissue: the set's other learners stay byte for
    byte.  A removed learner's row, and a re-issued learner's old one, go to
    removed.csv, so that copies of their messages still trace to them."""
    current = {r["id"]: r for r in old.answers}
    for option, ids in (("--remove", args.remove), ("--reissue", args.reissue)):
        for ident in ids or ():
            if ident not in current:
                hint = rosters.Finder([rosters.Learner(i, {}, 0) for i in current]).hint(ident)
                raise Refused("%s %s: not a learner of %s%s" % (
                    option, ident, p.out, "; did you mean %s?" % hint if hint else ""))
    removing, reissuing = set(args.remove or ()), set(args.reissue or ())
    gone = [i for i in current if i in removing]
    again = [i for i in current if i in reissuing and i not in removing]
    stay = [i for i in current if i not in removing and i not in reissuing]
    new = []
    if roster:
        known = set(current)
        new = [l for l in roster.learners if l.id not in known]
        listed = {l.id for l in roster.learners}
        missing = [i for i in stay if i not in listed]
        if missing:
            say("kept, though not in this roster: %s (--remove ID takes one out)"
                % courseset.listing(missing))
    if p.key is not None:
        verify_key(p.key, [current[i] for i in (stay or again)][:3], p.out)
    folders = {i: old.learners[i]["name"] for i in stay + again if i in old.learners}
    p.names = names.folder_names(new, taken=folders) if new else dict(folders)
    returning = {l.id for l in new}
    taken = {r["message"] for r in old.answers} | retired(old, returning) | traces.taken(old.out)
    p.messages = derive_all(p.key, [l.id for l in new] + again,
                            taken=taken) if new or again else {}
    p.build = again + [l.id for l in new]
    p.rows = {l.id: l for l in new}
    p.keep, p.removed, p.reissued = stay, gone, again
    p.change = ("%s: %d learners kept, %d added, %d removed, %d re-issued"
                % (p.out, len(stay), len(new), len(gone), len(again)))


def retired(old, returning):
    """The messages the set at `old` took back (removed.csv: learners
    removed, re-issued learners' old messages), never given again, by any
    later run with any key; but the last of each learner `returning` to
    the set, which is theirs again."""
    last = {r["id"]: r["message"] for r in old.removed if r["id"] in returning}
    return {r["message"] for r in old.removed} - set(last.values())


def derive_all(key, ids, taken=()):
    try:
        return message.derive_all(key, ids, taken=taken)
    except ValueError as e:
        raise Refused(str(e)) from None


def verify_key(key, rows, out):
    """The key must reproduce the set's messages."""
    words = message.Words(*message.load_words())
    for row in rows:
        if not message.reproduces(key, row["id"], row["message"], words):
            raise Refused("this key does not give the messages of %s (learner %s): "
                          "not the key the set was made with" % (out, row["id"]))
