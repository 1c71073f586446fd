"""A run's progress: on a terminal `built n, checked m of total`, rewritten
in place; into a pipe or a file a line of its own at every batch's end and
whenever ten seconds have passed without one, so that a log shows the run
moving too."""

import sys
import threading
import time

EVERY = 10.0            # s between lines at most, when not on a terminal


class Progress:
    """.built.step() and .checked.step() count one more; .batch() says a
    batch is done; .end() stops it."""

    class Count:
        def __init__(self, progress):
            self.progress, self.done = progress, 0

        def step(self):
            with self.progress.lock:
                self.done += 1
                self.progress.show()

    def __init__(self, total, name, stream=None, every=EVERY):
        self.total, self.name, self.every = total, name, every
        self.stream = stream or sys.stdout
        try:
            self.live = self.stream.isatty()
        except (AttributeError, ValueError):
            self.live = False
        self.lock = threading.Lock()
        self.built, self.checked = self.Count(self), self.Count(self)
        self.said, self.last = time.monotonic(), None
        self.ended = threading.Event()
        self.ticker = None
        if self.live:
            self.show()
        else:
            self.ticker = threading.Thread(target=self.tick, name="progress", daemon=True)
            self.ticker.start()

    def text(self):
        return "built %d of %d, checked %d" % (self.built.done, self.total,
                                               self.checked.done)

    def show(self):
        if self.live:
            self.write("\r%s: %s" % (self.name, self.text()), end="")

    def line(self):
        """The counts on a line of their own (not on a terminal)."""
        if not self.live and not self.ended.is_set():
            self.said, self.last = time.monotonic(), self.text()
            self.write("%s: %s" % (self.name, self.last))

    def batch(self):
        """A batch's end, said unless the last line said the same."""
        with self.lock:
            if self.text() != self.last:
                self.line()

    def tick(self):
        while not self.ended.wait(max(0.05, self.said + self.every - time.monotonic())):
            with self.lock:
                if time.monotonic() - self.said >= self.every:
                    self.line()

    def write(self, text, end="\n"):
        try:
            print(text, end=end, file=self.stream, flush=True)
        except (OSError, ValueError):
            self.live = False
            self.ended.set()

    def end(self):
        self.ended.set()
        if self.live:
            self.live = False
            self.write("\r\033[K", end="")
