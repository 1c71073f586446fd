"""The course server's limits, kept in memory: a back-off after failed
sign-ins, by address and by id, and a bucket of hand-ins per learner.

The back-off doubles with each failure past the free ones, up to a minute,
and is forgotten a quarter of an hour after the last failure: a classmate
typing someone's id can slow them by a minute at most, never lock them out.
An address gets many free failures, as a whole lab behind one NAT does."""

import threading
import time

MOST = 60.0                     # s: the longest wait
FORGET = 15 * 60.0              # s after the last failure
FREE = {"id": 3, "address": 30}
BURST, EVERY = 10, 6.0          # hand-ins: 10 at once, then one every 6 s


class Backoff:
    def __init__(self, clock=time.monotonic):
        self.clock, self.lock, self.failed = clock, threading.Lock(), {}

    def _forget(self, t):
        for k, (n, last) in list(self.failed.items()):
            if t - last > FORGET:
                del self.failed[k]

    def wait(self, keys):
        """Seconds to wait before another try with these (kind, value) keys."""
        t = self.clock()
        with self.lock:
            longest = 0.0
            for key in keys:
                n, last = self.failed.get(key, (0, t))
                if n >= FREE[key[0]]:
                    delay = min(MOST, 2.0 ** (n - FREE[key[0]]))
                    longest = max(longest, last + delay - t)
            return longest

    def fail(self, keys):
        t = self.clock()
        with self.lock:
            if len(self.failed) > 100000:
                self._forget(t)
            for key in keys:
                n, _ = self.failed.get(key, (0, t))
                self.failed[key] = (n + 1, t)

    def succeed(self, keys):
        with self.lock:
            for key in keys:
                self.failed.pop(key, None)


class Buckets:
    def __init__(self, burst=BURST, every=EVERY, clock=time.monotonic):
        self.burst, self.every, self.clock = burst, every, clock
        self.lock, self.level = threading.Lock(), {}

    def take(self, key):
        """True when `key` may go on; else False, and nothing is taken."""
        t = self.clock()
        with self.lock:
            level, last = self.level.get(key, (self.burst, t))
            level = min(self.burst, level + (t - last) / self.every)
            if level < 1:
                self.level[key] = (level, t)
                return False
            self.level[key] = (level - 1, t)
            return True
