"""A course's handouts: for each learner of a roster, a pair of files with
a hidden message of the learner's own, derived from the course key; the
answer key and the instructor's files beside the learners' folder; every
new pair checked live before the set is moved into place, in one atomic
step.  Before that step a failure or a signal leaves nothing; after it the
run finishes."""

import argparse
import dataclasses
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from probe import ROOT, toolchain

from . import builds, checking, coursekey, courserecord, courseset, descendants
from . import frontend, merging, message, names, packing, platforms, private
from .courseset import (ANSWERS, ANSWERS_HEADER, COURSE, FOLDER, LEARNERS,
                        LEARNERS_HEADER, MAILMERGE, MAILMERGE_HEADER, REMOVED)
from .frontend import Failed, Interrupted
from .table import Refused

BATCH = 500             # learners built at once: the build's memory is a batch's
PER_LEARNER = 400 * 1024        # bytes a learner takes while a run lasts, generously
SPARE = 16 * 1024 * 1024
tool = frontend.Tool("handouts")
say, warn = tool.say, tool.warn


def plural(n, one, many=None):
    return "%d %s" % (n, one if n == 1 else many or one + "s")


@dataclass
class Plan:
    """What a run will do, read and checked before anything is written."""
    out: Path
    mode: str                       # fresh, force (replacing a set), add (changing one)
    replace: bool = False           # something is at `out`: an exchange, not a new name
    existing: courseset.Set = None  # the set at `out`, for force and add
    key: bytes = None
    roster: platforms.Roster = None
    course: courserecord.Course = None
    names: dict = field(default_factory=dict)       # {id: folder name}
    messages: dict = field(default_factory=dict)    # {id: (message, table)}
    build: list = field(default_factory=list)       # ids to build, in order
    rows: dict = field(default_factory=dict)        # {id: Learner} of new learners
    keep: list = field(default_factory=list)        # ids kept byte for byte
    removed: list = field(default_factory=list)
    reissued: list = field(default_factory=list)
    change: str = None              # what changes, said before the move
    seen: dict = field(default_factory=dict)        # {path: identity} of the set's files


class Progress:
    """'built n, checked m of total' on a terminal, rewritten in place;
    .built.step() and .checked.step() count one more."""

    class Count:
        def __init__(self, progress):
            self.progress, self.done = progress, 0

        def step(self):
            with self.progress.lock:
                self.done += 1
                self.progress.show()

    def __init__(self, total):
        self.total = total
        self.live = sys.stdout.isatty()
        self.lock = threading.Lock()
        self.built, self.checked = self.Count(self), self.Count(self)
        self.show()

    def show(self):
        if self.live:
            try:
                print("\rhandouts: built %d, checked %d of %d"
                      % (self.built.done, self.checked.done, self.total),
                      end="", flush=True)
            except OSError:
                self.live = False

    def end(self):
        if self.live:
            self.live = False
            print("\r\033[K", end="", flush=True)


# --- signals: before the move into place they end the run, after it not ---

stopping = threading.Event()     # set when a signal ends the run


class Signals:
    def __init__(self):
        self.stopping = stopping
        self.stopping.clear()           # a run before this one's, in this process
        self.committed = False
        self.late = []
        for s in frontend.SIGNALS:
            signal.signal(s, self.handle)

    def handle(self, signum, frame):
        if self.committed or self.stopping.is_set():
            self.late.append(signum)
            return
        self.stopping.set()
        raise Interrupted(signum)

    def commit(self):
        self.committed = True


def stage(name):
    """A stage of the run begins: deriving, packing, checking.  The tests
    put a hook here (hold) to signal the run in a stage that lasts only
    milliseconds; a run of its own has none."""
    if hold is not None:
        hold(name, stopping)


hold = None


# --- what a run is asked ---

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


def space_needed(paths, learners):
    """Refuse a run that would not fit, from an estimate: the whole of it on
    each file system, to be safe."""
    need = learners * PER_LEARNER + SPARE
    for path in paths:
        try:
            st = os.statvfs(path)
        except OSError:
            continue
        if st.f_bavail * st.f_frsize < need:
            raise Refused("not enough space in %s: about %d MB needed, %d MB free"
                          % (path, need >> 20, (st.f_bavail * st.f_frsize) >> 20))


# --- the run ---

def existing_set(p, args):
    """What is at --out already, and whether the run may go there."""
    out = p.out
    if p.mode == "add":
        if not p.replace:
            raise Refused("%s: no set there to change" % out)
        # Each file as it stood before it was checked: a file kept is
        # linked into the new set only if it still is so.
        top = os.fspath(out)
        p.seen = {}
        for rel in courseset.manifest(out) or {}:
            try:
                p.seen[rel] = identity(os.stat(os.path.join(top, rel)))
            except OSError:
                pass            # said by the check that follows
        courseset.refuse_unless_replaceable(out, served_ok=True)
        p.existing = courseset.Set(out)
    elif p.replace:
        if not args.force:
            raise Refused("%s exists; --force replaces it" % out)
        courseset.refuse_unless_replaceable(out)
        if courseset.manifest(out) is not None:
            p.existing = courseset.Set(out)
            p.mode = "force"


def read_roster(args, old):
    roster = platforms.read_roster(args.roster, id_column=args.id_column,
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


def plan(args, say):
    """Read and check everything a run needs; nothing written.  Returns the
    plan: the roster, key, names, messages, and what changes.  With
    --check, every problem is said at once."""
    out = Path(args.out)
    p = Plan(out, "add" if args.add or args.remove or args.reissue else "fresh")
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
    attempt(lambda: guard_out(out, args.roster, args.key))
    p.replace = out.exists() or out.is_symlink()
    attempt(lambda: existing_set(p, args))
    old = p.existing
    if args.key:
        attempt(lambda: setattr(p, "key", coursekey.read(args.key, warn)))
    if args.roster:
        attempt(lambda: setattr(p, "roster", read_roster(args, old)))
    attempt(lambda: setattr(p, "course", courserecord.made(
        args.timezone, args.deadline, args.course, args.hand_in,
        old.course if old else None)))
    if problems:
        raise Refused("\n".join(problems))
    roster = p.roster
    if roster:
        p.course = dataclasses.replace(p.course, platform=roster.platform,
                                       platform_name=roster.platform_name,
                                       id_column=roster.column)

    if p.mode == "add":
        plan_change(p, args, old, roster)
    else:
        plan_fresh(p, roster, old)
    renamed = [(i, n) for i, n in p.names.items() if n != i and i in p.rows]
    if renamed:
        say("names: %s a folder and zip name safe everywhere: %s"
            % (plural(len(renamed), "learner gets", "learners get"),
               courseset.listing(["%s -> %s" % r for r in renamed])))
    return p


def plan_fresh(p, roster, old):
    learners = roster.learners
    p.names = names.folder_names(learners)
    p.messages = derive_all(p.key, [l.id for l in learners])
    stage("deriving")
    p.build = [l.id for l in learners]
    p.rows = {l.id: l for l in learners}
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


def plan_change(p, args, old, roster):
    """--add, --remove and --reissue: the set's other learners stay byte for
    byte.  A removed learner's row, and a re-issued learner's old one, go to
    removed.csv, so that copies of their messages still trace to them."""
    current = {r["id"]: r for r in old.answers}
    for option, ids in (("--remove", args.remove), ("--reissue", args.reissue)):
        for ident in ids or ():
            if ident not in current:
                hint = platforms.Finder([platforms.Learner(i, {}, 0) for i in current]).hint(ident)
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
    taken = {r["message"] for r in old.answers} | {
        r["message"] for r in old.removed if r["id"] not in returning}
    p.messages = derive_all(p.key, [l.id for l in new] + again,
                            taken=taken) if new or again else {}
    p.build = again + [l.id for l in new]
    p.rows = {l.id: l for l in new}
    p.keep, p.removed, p.reissued = stay, gone, again
    p.change = ("%s: %d learners kept, %d added, %d removed, %d re-issued"
                % (p.out, len(stay), len(new), len(gone), len(again)))


def derive_all(key, ids, taken=()):
    try:
        return message.derive_all(key, ids, taken=taken)
    except ValueError as e:
        raise Refused(str(e)) from None


def verify_key(key, rows, out):
    """The key must reproduce the set's messages."""
    words = message.Words(*message.load_words())
    for row in rows:
        if not any(message.derive(key, row["id"], words, attempt)[0] == row["message"]
                   for attempt in range(1000)):
            raise Refused("this key does not give the messages of %s (learner %s): "
                          "not the key the set was made with" % (out, row["id"]))


def run(p, jobs, say, sig, batch=None):
    """Make the set the plan describes and move it into place: the new
    learners built, packed and checked live a batch at a time (`batch`
    learners, BATCH unless told), so that what the build holds stays the
    same whatever the roster's size."""
    out, old = p.out, p.existing
    ids = p.build
    batch = batch or BATCH
    timings = {"learners": len(ids), "build": 0.0, "pack": 0.0, "check": 0.0,
               "waited": 0.0,
               "gdb": len(ids), "windows": 0, "batches": 0}
    # BUILDINFO reads the same date from the environment.
    os.environ["SOURCE_DATE_EPOCH"] = source_date()
    env = dict(os.environ)
    buildinfo = toolchain.buildinfo()
    parent = out.absolute().parent
    parent.mkdir(parents=True, exist_ok=True)
    prefix = ".%s.handouts-" % out.name
    for gone in private.sweep(parent, prefix):
        say("removed %s, which a run killed outright left" % gone)
    for held in parent.glob(private.glob_escape(prefix) + "*/" + courseset.SERVER):
        warn("%s is a course server's folder that a run killed outright left "
             "aside; move it back into the set: mv '%s' '%s'" % (held, held, out))
    space_needed([parent, builds.WORK.parent], len(ids))
    staging = private.Folder(parent, prefix)
    tree, children, progress = None, [], None
    # The kept learners' files are linked in while the new ones build.
    from concurrent.futures import ThreadPoolExecutor
    linker, abandon = ThreadPoolExecutor(1, thread_name_prefix="link"), threading.Event()
    try:
        if ids:
            tree = builds.Tree()
            if tree.stale:
                say("removed the learners' files a run killed outright left in %s"
                    % builds.WORK)
        learners = staging.path / FOLDER
        learners.mkdir(mode=0o700)
        linking = linker.submit(link_kept, old, staging.path, p, abandon) if old else None
        kept = lambda: linking.result() if linking else {}
        rows = {}
        if ids:
            batches = [ids[i:i + batch] for i in range(0, len(ids), batch)]
            timings["batches"] = len(batches)
            say("building %s on %d cores%s" % (
                plural(len(ids), "learner's pair", "learners' pairs"), jobs,
                ", %s of %d" % (plural(len(batches), "batch", "batches"), batch)
                if len(batches) > 1 else ""))
            say("checking each batch live while the next builds (gdb; winedbg for %d)"
                % len(checking.sample(len(ids))))
            progress = Progress(len(ids))
            with checking.Checks(len(ids), jobs, progress.checked,
                                 sig.stopping) as checks:
                # The instructor's files are written while the last checks run.
                build_and_check(p, tree, batches, learners, jobs, env, children,
                                buildinfo, sig, progress, timings, checks, rows,
                                then=lambda: write_set_files(p, staging.path, rows,
                                                             buildinfo, kept()))
            progress.end()
        else:
            write_set_files(p, staging.path, rows, buildinfo, kept())

        staging.unlock_file()
        if p.change:
            say(p.change)
        courseset.move_into_place(staging.path, out, p.replace, sig.commit)
    finally:
        abandon.set()
        linker.shutdown()
        if progress:
            progress.end()
        if not sig.committed:
            descendants.kill()
        builds.stop(children)
        if not sig.committed:
            checking.drain("pack")
            staging.remove()
        if tree:
            tree.release()
    # In place: the run finishes whatever comes now.
    staging.release()
    courseset.publish(out, USER_MASK)
    if old or staging.path.exists():
        finish_replace(out, staging.path, old)
    return timings


def link_kept(old, staging, p, abandon):
    """The files of the learners who stay, as they are, by hard link (a
    copy where links cannot be made): each still the very file that was
    checked against MANIFEST (the same inode, size, times), or read again;
    the set's earlier answer keys.  Their {path: sha256}.  Stops when
    `abandon` is set."""
    stay = {old.learners[i]["name"] for i in p.keep if i in old.learners}
    kept, made = {}, {"."}
    for rel, digest in old.files.items():
        parts = rel.split("/")
        name = parts[1][:-4] if len(parts) == 2 and parts[1].endswith(".zip") \
            else parts[1] if len(parts) == 3 else None
        if abandon.is_set():
            return {}
        if (parts[0] == FOLDER and name in stay) or courseset.KEPT_ANSWERS.match(rel):
            dst = os.path.join(staging, rel)
            folder = os.path.dirname(rel) or "."
            if folder not in made:
                os.makedirs(os.path.join(staging, folder), mode=0o700, exist_ok=True)
                made.add(folder)
            src = os.path.join(old.out, rel)
            same = p.seen.get(rel) == identity(os.stat(src))
            try:
                os.link(src, dst)
            except OSError:
                shutil.copyfile(src, dst)
                same = False
            if not same and courseset.sha256(dst) != digest:
                raise Failed("%s changed while this run read it" % src)
            kept[rel] = digest
    if p.mode == "force":
        # --force: the replaced answer key stays, numbered, beside the new.
        kept = staging / next_kept(old)
        private.new_file(kept, (old.out / ANSWERS).read_bytes())
        return {}
    return kept


def identity(st):
    """What changes with a file's contents, whoever writes it."""
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def write_set_files(p, staging, rows, buildinfo, kept):
    write_instructor_files(p, staging, rows, buildinfo)
    courseset.write_manifest(staging, known=kept)


def build_and_check(p, tree, batches, learners, jobs, env, children, buildinfo,
                    sig, progress, timings, checks, rows, then):
    """Every batch built and packed, and checked live while the next one
    builds (the last while then() runs); the answer key's rows go into
    `rows`.  timings gains the checks' own seconds (check) and those the
    run waited for them (waited)."""
    from concurrent.futures import ThreadPoolExecutor
    checker = ThreadPoolExecutor(1, thread_name_prefix="batch-check")
    pending = None

    def check(some, made):
        start = time.monotonic()
        try:
            checks.batch([(i, learners / p.names[i]) for i in some], made)
        finally:
            timings["check"] += time.monotonic() - start

    def wait(future):
        start = time.monotonic()
        try:
            return future.result() if future else None
        finally:
            timings["waited"] += time.monotonic() - start

    try:
        for n, some in enumerate(batches):
            if n:
                stage("batch")
            made = build_and_pack(p, tree, some, learners, jobs, env, children,
                                  buildinfo, sig, progress, timings,
                                  width=len(batches[0]), first=n == 0)
            rows.update(made)
            # Nothing of the batch stays in the tree: its tables, objects
            # and programs go before the next is written (the last's while
            # its checks run; the tree's release waits for that).
            if n + 1 < len(batches):
                tree.forget()
            else:
                tree.forget_meanwhile()
            wait(pending)
            if n == 0:
                stage("checking")
            pending = checker.submit(check, some, made)
        then()
        wait(pending)
        start = time.monotonic()
        timings["windows"] = checks.finish()
        timings["waited"] += time.monotonic() - start
        timings["check"] += time.monotonic() - start
    except BaseException:
        sig.stopping.set()
        descendants.kill()
        checker.shutdown(wait=False, cancel_futures=True)
        checking.drain("batch-check")
        raise
    checker.shutdown()


def build_and_pack(p, tree, ids, learners, jobs, env, children, buildinfo, sig,
                   progress, timings, width=None, first=True):
    """Build one batch of new learners and pack each pair as it links; the
    answer key's rows of the batch (the first of a run's: `first`).
    timings gains the seconds the
    compilers took (build) and those the packing took after them (pack)."""
    from concurrent.futures import ThreadPoolExecutor
    folders = tree.tables([p.messages[i][1] for i in ids], width)
    packed = {}
    lock = threading.Lock()
    packers = ThreadPoolExecutor(jobs, thread_name_prefix="pack")

    def pack(n):
        if n == 0 and first:
            stage("packing")
        return packing.pack(learners, p.names[ids[n]], ids[n], folders[n],
                            p.course, buildinfo)

    def pack_one(n):
        with lock:
            if n not in packed:
                packed[n] = packers.submit(pack, n)
            return packed[n]

    start = time.monotonic()
    try:
        try:
            builds.build(tree, len(ids), jobs, env, children, pack_one, progress.built)
        except builds.BuildFailed as e:
            raise Failed(str(e)) from None
        built = time.monotonic()
        timings["build"] += built - start
        rows = {}
        for n, ident in enumerate(ids):
            linux, windows = pack_one(n).result()
            rows[ident] = {"id": ident, "message": p.messages[ident][0],
                           "sha256_linux": linux, "sha256_windows": windows}
        timings["pack"] += time.monotonic() - built
    except BaseException:
        packers.shutdown(wait=False, cancel_futures=True)
        raise
    packers.shutdown()
    return rows


def write_instructor_files(p, staging, rows, buildinfo):
    """answers.csv, learners.csv, removed.csv, mailmerge.csv, course.json
    and BUILDINFO at the top of the set."""
    old, add = p.existing, p.mode == "add"
    keep = set(p.keep)
    answers = [rows.get(r["id"], r) for r in old.answers
               if r["id"] in keep or r["id"] in rows] if add else []
    answers += [rows[i] for i in p.build if i in p.rows]
    courseset.write_table(staging / ANSWERS, ANSWERS_HEADER,
                          [[r[c] for c in ANSWERS_HEADER] for r in answers])
    learners = []
    for r in answers:
        ident = r["id"]
        if ident in p.rows:
            other = p.rows[ident].others
            learners.append([ident, p.names[ident], other.get("email", ""),
                             other.get("login", ""), other.get("number", "")])
        else:
            row = old.learners[ident]
            learners.append([row[c] for c in LEARNERS_HEADER])
    courseset.write_table(staging / LEARNERS, LEARNERS_HEADER, learners)
    # Whoever was taken out stays on record, whatever replaces the set.
    removed = [r for r in old.removed if r["id"] not in p.rows] if old else []
    if add:
        retired = set(p.removed) | set(p.reissued)
        removed += [r for r in old.answers if r["id"] in retired]
    if removed:
        courseset.write_table(staging / REMOVED, ANSWERS_HEADER,
                              [[r[c] for c in ANSWERS_HEADER] for r in removed])
    courseset.write_table(staging / MAILMERGE, MAILMERGE_HEADER,
                          [[row[0], row[2], "%s/%s.zip" % (FOLDER, row[1])]
                           for row in learners])
    courseset.write_course(staging / COURSE, p.course)
    top = (old.out / courseset.BUILDINFO) if add else None
    (staging / courseset.BUILDINFO).write_text(
        top.read_text(encoding="utf-8") if top and top.exists() else buildinfo,
        encoding="utf-8")


def finish_replace(out, old_path, old):
    """After the exchange: the old set's own files go, nothing else."""
    if not courseset.clear_old(old_path, old.files if old else {}):
        warn("%s was left: it holds files that are not the old set's" % old_path)


def source_date():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return os.environ["SOURCE_DATE_EPOCH"]
    proc = subprocess.run([str(ROOT / "tools/source-date")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=False)
    if proc.returncode:
        raise Refused(proc.stderr.strip())
    return proc.stdout.strip()


def check_only(p):
    """--check: what a run would make, and nothing written."""
    say("would %s: %s" % ("change the set" if p.existing else "make",
                          p.change or "%s in %s/"
                          % (plural(len(p.build), "learner's pair", "learners' pairs"),
                             p.out)))


USER_MASK = 0o022


def parser():
    parser = frontend.Parser(
        prog="handouts",
        description="Make a course's handouts: a pair of its own for each "
                    "learner of ROSTER, with its answer key.")
    parser.add_argument("roster", nargs="?", metavar="ROSTER",
                        help="a course platform's roster or gradebook export, "
                             "or any CSV with an id column")
    parser.add_argument("--key", metavar="FILE", help="the course key")
    parser.add_argument("--out", metavar="DIR", default="handouts",
                        help="where the set goes (default: handouts)")
    parser.add_argument("--force", action="store_true",
                        help="replace the set in DIR (only a set, and only its own files)")
    parser.add_argument("--add", action="store_true",
                        help="add the roster's new learners to the set in DIR")
    parser.add_argument("--remove", metavar="ID", action="append",
                        help="take a learner out of the set in DIR (repeatable)")
    parser.add_argument("--reissue", metavar="ID", action="append",
                        help="give a learner of the set in DIR a new pair with a "
                             "new message (repeatable)")
    parser.add_argument("--check", action="store_true",
                        help="say what would be made, and write nothing")
    parser.add_argument("--id-column", metavar="NAME",
                        help="the roster's column that identifies learners")
    parser.add_argument("--encoding", metavar="NAME",
                        help="the roster's encoding, where it cannot be told")
    parser.add_argument("--sheet", metavar="NAME",
                        help="the sheet of a workbook roster (default: its first)")
    parser.add_argument("--role", metavar="ROLE", action="append",
                        help="a role value that is a learner (repeatable)")
    parser.add_argument("--skip-blank-ids", action="store_true",
                        help="leave out rows whose id is empty")
    parser.add_argument("--course", metavar="TEXT", help="the course's words, atop TASK.txt")
    parser.add_argument("--deadline", metavar="WHEN", help="ISO 8601 time")
    parser.add_argument("--timezone", metavar="ZONE",
                        help="zone of a deadline without an offset (default: this machine's)")
    parser.add_argument("--hand-in", metavar="TEXT", help="how to hand in")
    parser.add_argument("--jobs", metavar="N", type=jobs_of,
                        help="build and check on N cores (default: every core "
                             "this process may use)")
    parser.add_argument("--new-key", metavar="FILE",
                        help="write a new course key to FILE and stop")
    parser.add_argument("--merge", metavar="SET", nargs="+",
                        help="join sets made apart (parts of one roster, from one "
                             "key and one toolchain) into a new set in DIR")
    # Learners built at once (BATCH unless told): for the tests, which
    # need batches of a few learners to see them.
    parser.add_argument("--batch", metavar="N", type=jobs_of, help=argparse.SUPPRESS)
    return parser


def jobs_of(text):
    """--jobs N: a whole number of cores, at least one."""
    if not text.isdigit() or not 1 <= int(text) <= 4096:
        raise argparse.ArgumentTypeError("%r is not a number of cores" % text)
    return int(text)


def generate(roster, key, out, force=False, jobs=None):
    """Make a set as the command line does, for the benchmark; its timings."""
    args = parser().parse_args([str(roster), "--key", str(key), "--out", str(out)]
                               + (["--force"] if force else []))
    return run(plan(args, say), jobs or len(os.sched_getaffinity(0)), say, Signals())


def main(argv=None):
    global USER_MASK
    args = parser().parse_args(argv)
    USER_MASK = os.umask(0o077)
    sig = Signals()
    try:
        if args.new_key:
            if args.roster or args.key:
                parser().error("--new-key takes no roster and no --key")
            coursekey.new(args.new_key)
            say("wrote a new course key to %s (mode 0600): keep it safe and keep "
                "it; every answer comes from it" % args.new_key)
            return 0
        if args.merge:
            if args.roster or args.add or args.force or args.remove or args.reissue \
                    or args.check:
                parser().error("--merge takes the sets, --key and --out alone")
            if not args.key:
                parser().error("--merge needs the course --key")
            key = coursekey.read(args.key, warn)
            guard_out(Path(args.out), None, args.key)
            count = merging.merge(args.merge, args.out, key, say, sig, USER_MASK)
            say("%s in %s/, joined from %s" % (
                plural(count, "learner"), str(args.out).rstrip("/"),
                plural(len(args.merge), "set")))
            return 0
        if args.reissue and not args.key:
            parser().error("--reissue needs the course --key")
        if not ((args.remove or args.reissue) and not args.roster) \
                and not (args.roster and args.key):
            parser().error("a ROSTER and --key FILE are needed "
                         "(or --remove ID / --reissue ID --out DIR)")
        start = time.monotonic()
        p = plan(args, say)
        if args.check:
            check_only(p)
            return 0
        if not p.build and not p.removed:
            say("nothing to change in %s" % p.out)
            return 0
        t = run(p, args.jobs or len(os.sched_getaffinity(0)), say, sig, args.batch)
        if t["learners"]:
            say("%s in %s/ in %.1f s (built in %.1f s, packed in %.1f s more; "
                "live checks %.1f s, the run waiting %.1f s of it: %d under gdb, "
                "%d under winedbg)"
                % (plural(t["learners"], "pair") + " built", str(args.out).rstrip("/"),
                   time.monotonic() - start, t["build"], t["pack"], t["check"],
                   t["waited"], t["gdb"], t["windows"]))
        else:
            say("%s is in place" % str(args.out).rstrip("/"))
        if p.rows and courseset.server_busy(p.out):
            say("a course server is serving %s: it gives the new learners their first "
                "sign-in codes as it sees the change, in %s" % (
                    p.out, p.out / courseset.SERVER / courseset.CODES))
        for s in sig.late:
            say("%s came after the set was in place; the run finished"
                % signal.Signals(s).name)
        return 0
    except (Failed, checking.CheckFailed) as e:
        raise Failed("%s\nnothing was written" % e) from None
    except OSError as e:
        raise Failed("%s%s; %s" % ("%s: " % e.filename if e.filename else "",
                                   e.strerror or e,
                                   "the set is in place, but this step failed"
                                   if sig.committed else "nothing was written")) from None
    except Interrupted as e:
        e.note = "nothing was written"
        raise
