"""The learners' builds: CMake build trees under build/handouts/, one per
run at a time from a pool (each taken by a lock, kept from run to run like
dist/'s, so that the compilers are not probed again), both platforms side
by side with dist/'s presets.  The learners' tables, objects and programs
live in the tree only while a run holds it, readable by its owner alone."""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor

from probe import ROOT

from . import descendants, message, private

WORK = ROOT / "build" / "handouts"
PRESETS = ("linux", "windows")
LINKED = re.compile(r"Linking CXX executable \"?(.+?)\"?$")
PROGRAMS = ("starchart", "starchart.exe")


class BuildFailed(Exception):
    pass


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
        self.keys = self.path / "keys"
        self.log = self.path / "build.log"
        self.stale = self.forget() | sweep(WORK)

    def forget(self):
        return forget(self.path)

    def forget_meanwhile(self):
        """forget() in a thread of its own; release() waits for it."""
        self._forgetting = threading.Thread(target=self.forget, name="forget")
        self._forgetting.start()

    def release(self):
        if self._forgetting:
            self._forgetting.join()
        self.forget()
        os.close(self._lock)

    def tables(self, tables, width=None):
        """A folder with message_key.h for each learner of a batch; their
        list.  The tree is configured for `width` folders (the run's batch
        size, no fewer than the batch), so that every batch of a run builds
        in the same configuration: a smaller batch builds only its own."""
        width = max(width or 0, len(tables))
        self.keys.mkdir(mode=0o700)
        folders = []
        for n, t in enumerate(tables, 1):
            folder = self.keys / str(n)
            folder.mkdir(mode=0o700)
            private.new_file(folder / "message_key.h", message.header(t).encode(),
                             sync=False)
            folders.append(folder)
        (self.path / "learners.txt").write_text(
            "".join("%s\n" % (self.keys / str(n)) for n in range(1, width + 1)),
            encoding="utf-8")
        return folders

    def programs(self):
        """{program's path: learner's place in the tables}: the table the
        build's folders were written from, read back beside it."""
        folders = (self.path / "learners.txt").read_text(encoding="utf-8").splitlines()
        return {os.path.join(folder, name): n for n, folder in enumerate(folders)
                for name in PROGRAMS}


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
    """Nothing of a learner outlives a run: not the tables, not the
    programs, not the objects compiled from the tables.  Whether there was
    anything."""
    found = (path / "keys").exists() or any((path / "tmp").glob("*"))
    shutil.rmtree(path / "keys", ignore_errors=True)
    shutil.rmtree(path / "tmp", ignore_errors=True)
    for objects in path.glob("*/CMakeFiles/learner-*.dir"):
        found = True
        shutil.rmtree(objects, ignore_errors=True)
    return found


def build(tree, count, jobs, env, children, built, progress):
    """Both platforms' programs for the first `count` learners of the
    tree's tables (all of them, but in a run's last, smaller batch).
    built(n) is called as learner n's pair is linked.  Children are started
    in groups of their own, listed in `children` for the caller to stop."""
    logs = {p: tree.path / ("%s.log" % p) for p in PRESETS}
    # The compilers' own scratch files stay in the tree, where the run's
    # end clears them, however it ends.
    (tree.path / "tmp").mkdir(mode=0o700, exist_ok=True)
    env = dict(env, TMPDIR=str(tree.path / "tmp"))
    linked = [set() for _ in range(count)]
    lock = threading.Lock()
    every = tree.programs()
    width = max(every.values()) + 1
    programs = {path: n for path, n in every.items() if n < count}

    # A tree configured for the same learners' folders and date needs no
    # configuring again (CMake's own checks still run at the build).
    configured = ((tree.path / "learners.txt").read_text(encoding="utf-8")
                  + "SOURCE_DATE_EPOCH=%s\n" % env.get("SOURCE_DATE_EPOCH", ""))

    def platform(preset):
        stamp = tree.path / preset / "learners.configured"
        cmds = [["cmake", "--build", str(tree.path / preset), "-j", str(jobs)]]
        if count < width:
            cmds[0] += ["--target"] + ["learner-%d" % n for n in range(1, count + 1)]
        try:
            again = stamp.read_text(encoding="utf-8") != configured
        except OSError:
            again = True
        if again:
            stamp.unlink(missing_ok=True)
            cmds.insert(0, ["cmake", "--preset", preset, "-G", "Ninja",
                            "-B", str(tree.path / preset),
                            "-DSTARCHART_LEARNERS=%s" % (tree.path / "learners.txt")])
        with open(logs[preset], "w", encoding="utf-8") as log:
            for cmd in cmds:
                log.write("$ %s\n" % " ".join(cmd))
                log.flush()
                proc = subprocess.Popen(cmd, cwd=ROOT, env=env,
                                        encoding="utf-8", errors="replace",
                                        stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT,
                                        start_new_session=True)
                children.append(proc)
                for line in proc.stdout:
                    log.write(line)
                    m = LINKED.search(line.rstrip())
                    path = m and os.path.normpath(os.path.join(
                        tree.path / preset, m.group(1)))
                    if path in programs:
                        with lock:
                            n = programs[path]
                            linked[n].add(path)
                            if len(linked[n]) == 2:
                                progress.step()
                                built(n)
                if proc.wait():
                    return False
                if cmd[1] == "--preset":
                    stamp.write_text(configured, encoding="utf-8")
        return True

    pool = ThreadPoolExecutor(2, thread_name_prefix="build")
    try:
        ok = all([f.result() for f in [pool.submit(platform, p) for p in PRESETS]])
    except BaseException:
        # Stopped: the compilers first, so that the threads reading them end.
        descendants.kill()
        stop(children)
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()
    with open(tree.log, "w", encoding="utf-8") as out:
        for log in logs.values():
            out.write(log.read_text(encoding="utf-8"))
    if not ok:
        tail = tree.log.read_text(encoding="utf-8").splitlines()[-15:]
        raise BuildFailed("the build failed; the last lines of its log, %s:\n%s"
                          % (tree.log, "\n".join("    " + t for t in tail)))


def stop(children):
    for proc in children:
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
