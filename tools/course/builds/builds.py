"""The learners' builds.  The program is compiled once, in a CMake build
tree of dist/'s presets under build/handouts/ (one per run at a time from
a pool, each taken by a lock and kept from run to run like dist/'s, so that
neither are the compilers probed nor the program compiled again while its
sources stay the same).  What differs per learner is the message's table
alone: each learner's table becomes an object of its own, and the
learner's program that object linked with the program's, by the very link
command of the tree's own build.  The learners' tables, objects and
programs live in the tree only while a run holds it, readable by its owner
alone."""

import fcntl
import os
import shutil
import signal
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from probe import ROOT, toolchain

from . import descendants, linking, makers

from ..sets import message

from .. import private
from ..errors import settled

WORK = ROOT / "build" / "handouts"
PRESETS = linking.PRESETS
BuildFailed = linking.BuildFailed


class Skipped(BuildFailed):
    """A command not started, since another failed."""


class Tree:
    """A build tree of the pool, held until release()."""

    def __init__(self):
        WORK.mkdir(mode=0o700, parents=True, exist_ok=True)
        if WORK.stat().st_mode & 0o077 and WORK.stat().st_uid == os.geteuid():
            os.chmod(WORK, 0o700)       # made open by an earlier version
        n = 1
        while True:
            fd = os.open(WORK / ("tree-%d.lock" % n), os.O_RDWR | os.O_CREAT, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                os.close(fd)
                n += 1
        self._lock, self._forgetting = fd, None
        self.path = WORK / ("tree-%d" % n)
        self.path.mkdir(mode=0o700, exist_ok=True)
        self.keys = self.path / "keys"          # a folder for each learner's pair
        self.proof = self.keys / "proof"        # the batch's first table, compiled
        self.log = self.path / "build.log"
        self.platforms = None           # made ready by the run's first build
        self.proven = False             # which linker links, shown by the first
        self._makers = None
        self.stale = self.forget() | sweep(WORK)

    def forget(self):
        return forget(self.path)

    def forget_meanwhile(self):
        """forget() in a thread of its own; release() waits for it."""
        self._forgetting = threading.Thread(target=self.forget, name="forget")
        self._forgetting.start()

    def makers(self, jobs, env, children):
        """The run's makers, started by its first build."""
        if self._makers is None:
            log = open(self.path / "makers.log", "w", encoding="utf-8")
            self._makers = makers.Makers(jobs, env, log, children)
        return self._makers

    def release(self):
        if self._makers is not None:
            self._makers.end()
            self._makers.log.close()
            self._makers = None
        if self._forgetting:
            self._forgetting.join()
        self.forget()
        os.close(self._lock)

    def tables(self, tables):
        """The bytes of each table of a batch, as its message_key.h reads
        back; the first's message_key.h in the batch's proof folder, which
        the build compiles."""
        self.keys.mkdir(mode=0o700)
        self.proof.mkdir(mode=0o700)
        headers = [message.header(t) for t in tables]
        if headers:
            private.new_file(self.proof / linking.HEADER, headers[0].encode(), sync=False)
        try:
            return [linking.table_bytes(h) for h in headers]
        except ValueError as e:
            raise BuildFailed("a learner's table: %s" % e) from None


def sweep(work):
    """Clear the trees no run holds: a run killed outright leaves its
    learners' files in its tree.  Whether there was anything."""
    found = False
    for lock in work.glob("tree-*.lock"):
        fd = os.open(lock, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            continue
        else:
            tree = work / lock.name[:-len(".lock")]
            found |= forget(tree)
        finally:
            os.close(fd)
    return found


def forget(path):
    """Nothing of a learner outlives a run: not the tables, not their
    objects, not the programs (nor the objects an earlier version compiled
    for each learner).  Whether there was anything."""
    found = (path / "keys").exists() or any((path / "tmp").glob("*"))
    shutil.rmtree(path / "keys", ignore_errors=True)
    shutil.rmtree(path / "tmp", ignore_errors=True)
    for objects in path.glob("*/CMakeFiles/learner-*.dir"):
        found = True
        shutil.rmtree(objects, ignore_errors=True)
    return found


class Commands:
    """The build's children: each in a group of its own, listed in
    `children` for the caller to stop while it runs; what a command says
    goes into its platform's log, with the command, when it fails or is
    one of the build's own steps."""

    def __init__(self, tree, env, children):
        self.env, self.children = env, children
        self.logs = {p: open(tree.path / ("%s.log" % p), "w", encoding="utf-8")
                     for p in PRESETS}
        self.lock = threading.Lock()
        self.failed = threading.Event()
        self.first = None               # the platform of the first failure

    def run(self, preset, cmd, cwd=ROOT, check=True):
        """The command's output; BuildFailed when it fails, or None if not
        `check`."""
        if self.failed.is_set():
            raise Skipped()
        try:
            proc = subprocess.Popen(cmd, cwd=cwd, env=self.env, encoding="utf-8",
                                    errors="replace", stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        except OSError:
            if check:
                raise
            return None
        self.children.append(proc)
        try:
            out = proc.communicate()[0]
        finally:
            self.children.remove(proc)
        if proc.returncode and not check:
            self.said(preset, cmd, out)
            return None
        if proc.returncode:
            self.said(preset, cmd, out, failed=True)
            raise BuildFailed("%s failed" % os.path.basename(cmd[0]))
        self.said(preset, cmd, out)
        return out

    def said(self, preset, cmd, out, failed=False):
        """A command and its output in the platform's log; a failure's
        platform noted if it is the first."""
        with self.lock:
            self.logs[preset].write("$ %s\n%s" % (" ".join(cmd), out))
            self.logs[preset].flush()
            if failed:
                self.failed.set()
                self.first = self.first or preset

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for log in self.logs.values():
            log.close()


def prepare(platform, commands, stamp):
    """The platform's tree configured (if not already for `stamp`) and
    built, the program compiled if its sources changed; its commands read."""
    if not platform.configured(stamp):
        for cmd in platform.configure_commands():
            commands.run(platform.preset, cmd)
        (platform.path / linking.STAMP).write_text(stamp, encoding="utf-8")
    cmd, listing = platform.build_commands()
    commands.run(platform.preset, cmd)
    platform.read(commands.run(platform.preset, listing))
    ld, listing = platform.linker_commands()
    # Without them, the driver links each learner.
    platform.read_linker(commands.run(platform.preset, ld, cwd=platform.path, check=False),
                         commands.run(platform.preset, listing, cwd=platform.path,
                                      check=False))


def ready(tree, commands, packages):
    """The tree's platforms, each configured (for the run's `packages`)
    and built, its commands read: once for all the batches of a run."""
    if tree.platforms is None:
        platforms = [linking.Platform(tree.path, p) for p in PRESETS]
        configured = stamp(commands.env, packages)
        with ThreadPoolExecutor(len(platforms), thread_name_prefix="build") as pool:
            wait([pool.submit(prepare, p, commands, configured) for p in platforms])
        tree.platforms = platforms
    return tree.platforms


def stamp(env, packages):
    """What a tree is configured for: the toolchain's packages, and whether
    the links stamp a date (which one they read at each link)."""
    return "SOURCE_DATE_EPOCH %s\n%s" % (
        "given" if env.get("SOURCE_DATE_EPOCH") else "none",
        "".join("Package: %s=%s\n" % kv for kv in packages.items()))


@dataclass
class Batch:
    """The learners a build makes: their tables' bytes (the tree's tables),
    packed as `pack` says under `names` ([(folder name, id)], in the
    tables' order); built(n, sums) as learner n's pair is packed."""
    tables: list
    pack: makers.Pack
    names: list
    built: object


def build(tree, batch, jobs, env, children, progress):
    """Both platforms' programs for a batch of the tree's tables, linked
    and packed by the tree's makers.  Children are started in groups of
    their own, listed in `children` for the caller to stop."""
    # The compilers' own scratch files stay in the tree, where the run's
    # end clears them, however it ends.
    (tree.path / "tmp").mkdir(mode=0o700, exist_ok=True)
    env = dict(env, TMPDIR=str(tree.path / "tmp"))
    folders = [tree.keys / str(n) for n in range(1, len(batch.tables) + 1)]
    if not folders:
        return
    pool = ThreadPoolExecutor(len(PRESETS), thread_name_prefix="build")
    with Commands(tree, env, children) as commands:
        try:
            # The run's BUILDINFO names the packages: dpkg is asked once.
            platforms = ready(tree, commands,
                              toolchain.parse(batch.pack.buildinfo)["packages"])
            # The run's first batch shows which linker links; each later
            # one proves its own first table while the batch links.
            first = not tree.proven
            proofs = [pool.submit(prove, p, commands, tree.proof, first) for p in platforms]
            if first:
                wait(proofs)
                tree.proven = True
            made = tree.makers(jobs, env, children).make_all(
                [pair(platforms, *learner) for learner in
                 zip(folders, batch.tables, batch.names)], batch.pack, done(batch, progress),
                commands.failed)
            wait(proofs + made, commands.failed)
        except (BuildFailed, makers.LinkFailed, makers.Skipped) as e:
            pool.shutdown()
            failed = e
        except BaseException:
            # Stopped: no command starts now, and those running are killed,
            # so that the threads waiting on them end at once; once they
            # have, nothing writes into the tree any more.
            commands.failed.set()
            descendants.kill()
            stop(children)
            pool.shutdown(wait=True, cancel_futures=True)
            raise
        else:
            pool.shutdown()
            failed = None
        if isinstance(failed, makers.LinkFailed):
            commands.said(failed.preset, failed.command, failed.output, failed=True)
            failed = BuildFailed("%s failed" % failed)
        elif not failed:
            with commands.lock:
                for p in platforms:
                    commands.logs[p.preset].write("linked %d learners' programs\n"
                                                  % len(folders))
    # The platform that failed first comes last, its failure at the end.
    with open(tree.log, "w", encoding="utf-8") as out:
        for p in sorted(PRESETS, key=lambda p: p == commands.first):
            out.write((tree.path / ("%s.log" % p)).read_text(encoding="utf-8"))
    if failed:
        tail = tree.log.read_text(encoding="utf-8").splitlines()[-15:]
        raise BuildFailed("the build failed (%s); the last lines of its log, %s:\n%s"
                          % (failed, tree.log, "\n".join("    " + t for t in tail)))


def pair(platforms, folder, table, names):
    """What a maker does for one learner: the table's object written for
    each platform, and its link run, in the learner's folder."""
    name, ident = names
    return makers.Pair(
        folder=str(folder), name=name, ident=ident,
        files=[(str(folder / p.object), p.table_object(table)) for p in platforms],
        commands=[(p.preset, p.link_command(folder), str(p.path)) for p in platforms])


def done(batch, progress):
    def one(n, sums):
        progress.step()
        batch.built(n, sums)
    return one


def wait(futures, failed=None):
    """Every future done; the first failure raised, before those of the
    commands that did not start because of it."""
    errors = []
    for f in futures:
        e = settled(f).exception()
        if e is not None:
            errors.append(e)
            if failed is not None:
                failed.set()
    for e in sorted(errors, key=lambda e: isinstance(e, (Skipped, makers.Skipped))):
        raise e


def prove(platform, commands, folder, decide=True):
    """The batch's first table compiled, to show that its object is the
    tree's with the table's bytes in place; and linked both by the driver
    and by the linker alone.  The run's first batch (`decide`) links by
    the linker alone if it gives the same bytes (by the driver
    otherwise); a later batch fails if the linker it links by no longer
    does."""
    commands.run(platform.preset, platform.compile_command(folder), cwd=platform.path)
    platform.prove(folder)
    programs = []
    for by_ld in (False, True) if platform.ld else ():
        mine = folder / ("%s-by-%s" % (platform.preset, "ld" if by_ld else "driver"))
        mine.mkdir(mode=0o700)
        private.new_file(mine / platform.object,
                         platform.table_object(linking.read_table(folder / linking.HEADER)),
                         sync=False)
        if commands.run(platform.preset, platform.link_command(mine, by_ld),
                        cwd=platform.path, check=not by_ld) is not None:
            programs.append((mine / platform.program).read_bytes())
    same = len(programs) == 2 and programs[0] == programs[1]
    if not decide:
        if platform.by_ld and not same:
            raise BuildFailed("%s: the linker alone no longer gives the driver's bytes"
                              % platform.path)
        return
    platform.by_ld = same
    with commands.lock:
        commands.logs[platform.preset].write("linking by %s\n" % (
            "the linker alone, which gives the driver's bytes" if platform.by_ld
            else "the driver"))


def stop(children):
    for proc in list(children):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
