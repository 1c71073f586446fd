"""The course server's limits kept in memory: buckets of failed sign-ins by
address and of hand-ins by learner.

A sign-in's secret is checked first, and a right one always passes: the
codes (59 bits) and the instructor token (192 bits) are far beyond
guessing at any rate the server can answer, so failures slow no id at
all.  What is limited is the rate of one address's failures, for the CPU's
sake, with room for a lab behind one NAT mistyping; past it that address's
wrong tries are answered at once (429) and cost next to nothing.  No
address's failures ever touch another address, nor any right secret."""

import threading
import time

FAILS, FAIL_EVERY = 60, 0.5     # failed sign-ins by address: 60 at once, two a second
BURST, EVERY = 10, 6.0          # hand-ins: 10 at once, then one every 6 s
MOST_KEYS = 100000              # full buckets are forgotten past this many


class Buckets:
    """Token buckets by key: `burst` at once, then one every `every` s."""

    def __init__(self, burst=BURST, every=EVERY, clock=time.monotonic):
        self.burst, self.every, self.clock = burst, every, clock
        self.lock, self.level = threading.Lock(), {}

    def _level(self, key, t):
        level, last = self.level.get(key, (self.burst, t))
        return min(self.burst, level + (t - last) / self.every)

    def take(self, key):
        """True when `key` may go on; else False, and nothing is taken."""
        t = self.clock()
        with self.lock:
            if len(self.level) > MOST_KEYS:
                self._forget(t)
            level = self._level(key, t)
            if level < 1:
                self.level[key] = (level, t)
                return False
            self.level[key] = (level - 1, t)
            return True

    def wait(self, key):
        """Seconds until `key` may go on again (0: now)."""
        t = self.clock()
        with self.lock:
            return max(0.0, (1 - self._level(key, t)) * self.every)

    def _forget(self, t):
        for k in list(self.level):
            if self._level(k, t) >= self.burst:
                del self.level[k]


def failures():
    """The bucket of failed sign-ins by address."""
    return Buckets(FAILS, FAIL_EVERY)
