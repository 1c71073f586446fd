"""A handouts run: the set a plan describes made in a staging folder and
moved into place.  The new learners are built and packed a batch at a
time, each pair checked live as soon as it is packed; the kept
learners' files are linked in meanwhile; the instructor's files written
while the last checks run.  Before the move into place a failure or a
signal leaves nothing; after it the run finishes.  One Run holds what the
run holds (the tree, its environment and children, the build information,
the signals, the progress, the timings, the checks); its methods are the
stages."""

import functools
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass

from probe import ROOT, toolchain

from . import builds, checking, descendants, makers, placing

from ..sets import courseset

from .. import private
from ..sets.courseset import ANSWERS, FOLDER, KEPT_ANSWERS
from ..errors import SIGNALS, Failed, Interrupted, Refused, settled
from .planning import next_kept, plural
from .progress import Progress

BATCH = 500             # learners built at once: the build's memory is a batch's
PER_LEARNER = 400 * 1024        # bytes a learner takes while a run lasts, generously
SPARE = 16 * 1024 * 1024
REMOVING = 0.25        # s an interrupted run removes what it made; the rest, a remover's


class Signals:
    """Before the move into place a signal ends the run; after it, it is
    noted, and the run finishes."""

    def __init__(self):
        self.stopping = threading.Event()
        self.committed = False
        self.late = []
        for s in SIGNALS:
            signal.signal(s, self.handle)

    def handle(self, signum, frame):
        if self.committed or self.stopping.is_set():
            self.late.append(signum)
            return
        self.stopping.set()
        raise Interrupted(signum)

    def commit(self):
        self.committed = True


@dataclass
class Timings:
    learners: int = 0
    build: float = 0.0          # s the pairs took to link and pack
    check: float = 0.0          # s of the live checks
    waited: float = 0.0         # s the run waited for the checks
    gdb: int = 0
    windows: int = 0
    batches: int = 0

    @contextmanager
    def timed(self, *names):
        start = time.monotonic()
        try:
            yield
        finally:
            for name in names:
                setattr(self, name, getattr(self, name) + time.monotonic() - start)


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


def source_date():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return os.environ["SOURCE_DATE_EPOCH"]
    proc = subprocess.run([str(ROOT / "tools/source-date")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=False)
    if proc.returncode:
        raise Refused(proc.stderr.strip())
    return proc.stdout.strip()


class Run:
    """The run of a plan: Run(plan, ...).make() makes the set and moves it
    into place, and returns its Timings.  hold(stage, stopping), when
    given, is told as each stage begins (the tests hold a stage there to
    signal the run in it)."""

    def __init__(self, plan, jobs, say, warn, signals, batch=None, mask=0o022,
                 hold=None):
        self.plan, self.jobs, self.say, self.warn = plan, jobs, say, warn
        self.signals, self.mask, self.hold = signals, mask, hold
        self.batch = batch or BATCH
        self.timings = Timings(learners=len(plan.build), gdb=len(plan.build))
        self.rows = {}                  # {id: answer key row} of the new learners
        self.tree, self.children, self.progress = None, [], None
        self.staging = self.buildinfo = self.env = self.learners = None
        self.checks = None
        self.ending_checks = None       # an interrupted build's checks, to end
        self.kept_modes = {}            # {path: mode} of the files linked as checked
        self.abandon = threading.Event()
        self.linker = ThreadPoolExecutor(1, thread_name_prefix="link")
        self.linking = None

    def stage(self, name):
        if self.hold is not None:
            self.hold(name, self.signals.stopping)

    # --- the stages ---

    def make(self):
        p = self.plan
        self.prepare()
        try:
            self.learners = self.staging.path / FOLDER
            self.learners.mkdir(mode=0o700)
            if p.existing:
                self.linking = self.linker.submit(self.link_kept)
            if p.build:
                self.build_all()
            else:
                self.write_files()
            if p.change:
                self.say(p.change)
            placing.move_into_place(self.staging.path, p.out, p.replace,
                                    self.signals.commit)
        finally:
            self.clean_up()
        # Wine's end takes a while: meanwhile the set is published.
        ending = threading.Thread(target=self.end_checks, name="checks-end")
        ending.start()
        try:
            self.finish()
        finally:
            ending.join()
        return self.timings

    def prepare(self):
        """The build's date and information, the staging folder, the tree."""
        # BUILDINFO reads the same date from the environment.
        os.environ["SOURCE_DATE_EPOCH"] = source_date()
        self.env = dict(os.environ)
        self.buildinfo = toolchain.buildinfo()
        self.staging = placing.staging(self.plan.out, self.say, self.warn)
        try:
            space_needed([self.staging.path.parent, builds.WORK.parent],
                         len(self.plan.build))
            if self.plan.build:
                self.tree = builds.Tree()
                if self.tree.stale:
                    self.say("removed the learners' files a run killed outright "
                             "left in %s" % builds.WORK)
        except BaseException:
            self.clean_up()
            raise

    def build_all(self):
        """Every batch built and packed, each pair checked live as it is
        packed; the instructor's files written while the last are checked."""
        ids = self.plan.build
        batches = [ids[i:i + self.batch] for i in range(0, len(ids), self.batch)]
        self.timings.batches = len(batches)
        self.say("building %s on %d cores%s" % (
            plural(len(ids), "learner's pair", "learners' pairs"), self.jobs,
            ", %s of %d" % (plural(len(batches), "batch", "batches"), self.batch)
            if len(batches) > 1 else ""))
        self.say("checking each pair live as it is packed (gdb; winedbg for %d)"
                 % len(checking.sample(len(ids))))
        self.progress = Progress(len(ids), "handouts")
        # As many sessions to a batch as cores, each of a good few files:
        # gdb's own start costs as much as checking a dozen.
        size = max(8, -(-len(batches[0]) // self.jobs))
        checks = checking.Checks(len(ids), self.jobs, size, self.progress.checked,
                                 self.signals.stopping, lambda: self.stage("checking"))
        try:
            self.build_and_check(batches, checks)
        except BaseException as e:
            self.signals.stopping.set()
            descendants.kill()
            # Ended by clean_up(), while the staging folder is removed.
            self.ending_checks = functools.partial(checks.__exit__, type(e), e,
                                                   e.__traceback__)
            raise
        self.checks = checks            # ended by end_checks()
        self.progress.end()

    def end_checks(self):
        """The checks' debuggers and Wine let go of, once every check is in."""
        if self.ending_checks is not None:
            end, self.ending_checks = self.ending_checks, None
            end()
        if self.checks is not None:
            checks, self.checks = self.checks, None
            checks.__exit__(None, None, None)

    def end_checks_quietly(self):
        """end_checks() on a run that is failing already: what failed is
        said, not what ending its debuggers met after."""
        try:
            self.end_checks()
        except Exception:
            pass

    def build_and_check(self, batches, checks):
        """Each batch's checks waited for once the next is built: a run is
        never more than a batch ahead of its checks."""
        pending, place = None, 0
        for n, some in enumerate(batches):
            if n:
                self.stage("batch")
            self.rows.update(self.build_batch(some, place, checks, first=n == 0))
            place += len(some)
            # Nothing of the batch stays in the tree: its proof goes before
            # the next batch's is written (the last's while its checks run;
            # the tree's release waits for that).
            if n + 1 < len(batches):
                self.tree.forget()
            else:
                self.tree.forget_meanwhile()
            done = checks.end()
            self.wait_checks(checks, pending)
            pending = done
        self.write_files()
        self.wait_checks(checks, pending)
        with self.timings.timed("waited"):
            self.timings.windows = checks.finish()
        self.timings.check = checks.seconds()

    def build_batch(self, ids, place, checks, first):
        """One batch built, each pair packed as it links and handed to the
        checks; its answer key's rows."""
        p, rows = self.plan, {}

        def built(n, sums):
            ident = ids[n]
            if n == 0 and first:
                self.stage("packing")
            rows[ident] = answer_row(ident, p.messages[ident][0], *sums)
            checks.add(place + n, ident, self.learners / p.names[ident], rows[ident])

        pack = makers.Pack(str(self.learners), p.course, self.buildinfo)
        with self.timings.timed("build"):
            try:
                batch = builds.Batch(self.tree.tables([p.messages[i][1] for i in ids]),
                                     pack, [(p.names[i], i) for i in ids], built)
                builds.build(self.tree, batch, self.jobs, self.env, self.children,
                             self.progress.built)
            except builds.BuildFailed as e:
                raise Failed(str(e)) from None
            except makers.MakerFailed as e:
                raise Failed("the build failed: %s" % e) from None
        return {i: rows[i] for i in ids}

    def wait_checks(self, checks, batch):
        if batch is not None:
            with self.timings.timed("waited"):
                checks.wait(batch)
            self.progress.batch()

    def kept(self):
        return settled(self.linking).result() if self.linking else {}

    def write_files(self):
        """The instructor's files of the new set, through the set's one writer."""
        p, old = self.plan, self.plan.existing
        add = p.mode == "add"
        keep = set(p.keep)
        answers = [self.rows.get(r["id"], r) for r in old.answers
                   if r["id"] in keep or r["id"] in self.rows] if add else []
        answers += [self.rows[i] for i in p.build if i in p.rows]
        learners = {}
        for r in answers:
            ident = r["id"]
            if ident in p.rows:
                other = p.rows[ident].others
                learners[ident] = dict(id=ident, name=p.names[ident], **{
                    c: other.get(c, "") for c in ("email", "login", "number")})
            else:
                learners[ident] = old.learners[ident]
        # Whoever was taken out, and every message taken back, stays on
        # record, whatever replaces the set, with whatever key.
        removed = list(old.removed) if old else []
        if add:
            retired = set(p.removed) | set(p.reissued)
            removed += [r for r in old.answers if r["id"] in retired]
        buildinfo = courseset.read_bytes(old.out / courseset.BUILDINFO) \
            if add and os.path.lexists(old.out / courseset.BUILDINFO) else self.buildinfo
        kept = self.kept()
        if p.mode == "force":
            # --force: the replaced answer key stays, numbered, beside the new.
            private.new_file(self.staging.path / next_kept(old),
                             courseset.read_bytes(old.out / ANSWERS))
            kept = {}
        courseset.write_files(self.staging.path, answers, learners, p.course,
                              buildinfo, removed, known=kept, part=p.part)

    def link_kept(self):
        """The files of the learners who stay, as they are, by hard link (a
        copy where links cannot be made): each still the very file that was
        checked against MANIFEST (the same inode, size, times), or read again;
        the set's earlier answer keys.  Their {path: sha256}.  Stops when
        the run is abandoned."""
        p, old = self.plan, self.plan.existing
        stay = {old.learners[i]["name"] for i in p.keep if i in old.learners}
        kept, made = {}, {"."}
        staging = self.staging.path
        for rel, digest in old.files.items():
            parts = rel.split("/")
            name = parts[1][:-4] if len(parts) == 2 and parts[1].endswith(".zip") \
                else parts[1] if len(parts) == 3 else None
            if self.abandon.is_set():
                return {}
            if not ((parts[0] == FOLDER and name in stay) or KEPT_ANSWERS.match(rel)):
                continue
            dst = os.path.join(staging, rel)
            folder = os.path.dirname(rel) or "."
            if folder not in made:
                os.makedirs(os.path.join(staging, folder), mode=0o700, exist_ok=True)
                made.add(folder)
            src = os.path.join(old.out, rel)
            seen = old.stats.get(rel)
            same = seen is not None and courseset.identity(seen) == \
                courseset.identity(os.lstat(src))
            try:
                os.link(src, dst, follow_symlinks=False)
            except OSError:
                shutil.copyfile(src, dst, follow_symlinks=False)
                same = False
            if not same and courseset.sha256(dst) != digest:
                raise Failed("%s changed while this run read it" % src)
            if same:
                self.kept_modes[rel] = stat.S_IMODE(seen.st_mode)
            kept[rel] = digest
        return kept

    def clean_up(self):
        """Whatever the run holds, let go; before the move into place, what
        it made removed."""
        committed = self.signals.committed
        ending = None
        if not committed:       # Wine ends while the staging folder goes
            ending = threading.Thread(target=self.end_checks_quietly, name="ending")
            ending.start()
        self.abandon.set()
        self.linker.shutdown()
        if self.progress:
            self.progress.end()
        if not committed:
            descendants.kill()
        builds.stop(self.children)
        if not committed:
            checking.drain("maker")
            gone = self.staging.remove(within=REMOVING) if self.staging else True
            ending.join()
            remover = None if gone else self.staging.hand_on()   # once Wine's end kills
            if remover:                                          # no process of ours
                self.say("what this run made is being removed by a process of its "
                         "own (pid %d): %s" % (remover, self.staging.path))
        if self.tree:
            self.tree.release()
            self.tree = None

    def finish(self):
        """In place: the run finishes whatever comes now.  The new learners'
        files published, the replaced set's own files removed, the set sealed."""
        p, old = self.plan, self.plan.existing
        placing.publish(p.out, self.mask, self.kept_modes)
        if old or self.staging.path.exists():
            if not placing.clear_old(self.staging.path, old.files if old else {}):
                self.warn("%s was left: it holds files that are not the old set's"
                          % self.staging.path)
        placing.seal(p.out)
        self.staging.release()


def answer_row(ident, message, linux, windows):
    """A new learner's row of the answer key, from its pair's checksums."""
    return {"id": ident, "message": message, "sha256_linux": linux,
            "sha256_windows": windows}
