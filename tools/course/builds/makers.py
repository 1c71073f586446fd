"""The makers of a run's pairs: processes of the run's own, each making
one learner's pair at a time (the table objects written, the programs
linked, the pair packed), so that thousands of learners' small steps are
spread over processes rather than queued in the run's one interpreter.
The run says what to write and to run; a maker does it and answers with
the pair's checksums, or with what failed.  A maker ends with its pipe:
when the run ends, however it ends, so do its makers."""

import os
import pickle
import queue
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from probe import ROOT

from . import packing

from .. import private


@dataclass
class Pack:
    """Where and how a run's pairs are packed: the same for every pair."""
    learners: str                   # the staging set's learners/ folder
    course: object                  # its course record
    buildinfo: str


@dataclass
class Pair:
    """One learner's pair to make: the files to write in `folder`, the
    commands that link it there ([(argv, cwd)]), the names to pack it by."""
    folder: str
    files: list                     # [(path, bytes)]
    commands: list                  # [(platform, argv, cwd)]
    name: str
    ident: str


class LinkFailed(Exception):
    """A pair's link that failed: its platform, command and output."""

    def __init__(self, preset, command, output):
        super().__init__(preset, command, output)
        self.preset, self.command, self.output = preset, command, output

    def __str__(self):
        return os.path.basename(self.command[0])


class MakerFailed(Exception):
    pass


class Skipped(Exception):
    """A pair not begun, since another failed."""


# --- a maker, in a process of its own ---

def make(pair, pack):
    """The pair made: its checksums, or the LinkFailed of its link.  What
    it was made of goes once it is packed."""
    os.mkdir(pair.folder, 0o700)
    for path, data in pair.files:
        private.new_file(path, data, sync=False)
    for preset, argv, cwd in pair.commands:
        proc = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              check=False)
        if proc.returncode:
            return LinkFailed(preset, argv, proc.stdout.decode("utf-8", "replace"))
    sums = packing.pack(Path(pack.learners), pair.name, pair.ident, Path(pair.folder),
                        pack.course, pack.buildinfo)
    shutil.rmtree(pair.folder)
    return sums


def serve(inp, out):
    """Pairs made as they come, each answered, until the pipe ends."""
    pack = None
    while True:
        try:
            message = pickle.load(inp)
        except EOFError:
            return
        if isinstance(message, Pack):
            pack, answer = message, None
        else:
            try:
                answer = make(message, pack)
            except OSError as e:        # a full disk: the run says it as its own
                answer = e
            except Exception as e:      # said by the run, in one line
                answer = MakerFailed("%s: %s" % (type(e).__name__, e))
        pickle.dump(answer, out)
        out.flush()


# --- the run's side ---

# A maker's start (an interpreter and its imports) costs as much CPU as
# making two pairs: one is started for every EACH pairs of the first batch.
EACH = 4
# A maker's program: this module, found by its own path whatever the
# environment says (-I: no PYTHONPATH, no user's site, no current folder).
PROGRAM = ("import sys; sys.path.insert(0, %r); from course.builds import makers; "
           "makers.serve(sys.stdin.buffer, sys.stdout.buffer)" % str(ROOT / "tools"))


class Maker:
    def __init__(self, env, log, children):
        self.proc = subprocess.Popen(
            [sys.executable, "-I", "-c", PROGRAM], cwd=ROOT, env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
            start_new_session=True)
        children.append(self.proc)

    def ask(self, message):
        try:
            pickle.dump(message, self.proc.stdin)
            self.proc.stdin.flush()
            return pickle.load(self.proc.stdout)
        except (OSError, EOFError, pickle.UnpicklingError):
            raise MakerFailed("a maker of the pairs ended (status %s)"
                              % self.proc.poll()) from None

    def end(self):
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass
        self.proc.wait()


class Makers:
    """Up to `jobs` makers, one for every EACH of the first pairs, started
    with them and ended by end()."""

    def __init__(self, jobs, env, log, children):
        self.jobs, self.env, self.log, self.children = jobs, env, log, children
        self.makers, self.told = [], None

    def start(self, pack, pairs):
        """Makers enough for the first batch, told how to pack."""
        if not self.makers:
            self.makers = [Maker(self.env, self.log, self.children)
                           for _ in range(max(1, min(self.jobs, -(-pairs // EACH))))]
        if pack != self.told:
            for m in self.makers:
                m.ask(pack)
            self.told = pack

    def make_all(self, pairs, pack, done, failed):
        """Every pair made, `jobs` at a time; done(n, sums) as pair n is.
        The futures, one for each pair, in order.  Once `failed` (an
        Event) is set, no pair is begun."""
        self.start(pack, len(pairs))
        idle = queue.SimpleQueue()
        for m in self.makers:
            idle.put(m)

        def one(n, pair):
            if failed.is_set():
                raise Skipped()
            maker = idle.get()
            try:
                answer = maker.ask(pair)
            finally:
                idle.put(maker)
            if isinstance(answer, Exception):
                failed.set()
                raise answer
            done(n, answer)
            return answer

        pool = ThreadPoolExecutor(len(self.makers), thread_name_prefix="maker")
        try:
            return [pool.submit(one, n, pair) for n, pair in enumerate(pairs)]
        finally:
            pool.shutdown(wait=False)

    def end(self):
        for m in self.makers:
            m.end()
        self.makers = []

