"""The course server's limits: buckets of failed sign-ins by address and by
network, and of hand-ins and downloads by learner, kept where every process of the
server sees them (the server's limits.db, limits.py) or, without a
state, in memory.

A sign-in's secret is checked first, and a right one always passes: the
codes (59 bits) and the instructor token (192 bits) are far beyond
guessing at any rate the server can answer, so failures slow no id at
all.  What is limited is the rate of one address's failures, and of one
network's (an IPv4 /24, an IPv6 /64: an attacker's many addresses are
one), for the CPU's sake, with room for a lab behind one NAT mistyping;
past it that address's wrong tries are answered at once (429) and cost
next to nothing.  No address's failures ever touch another network, nor
any right secret.

A bucket is kept as the one moment it is full again (`full`): `burst`
tokens at once, one back every `every` s; after a quiet time it is full
and no fuller, since a take counts from max(full, now)."""

import ipaddress
import threading
import time

MOST_KEYS = 100000              # full buckets are forgotten past this many
FORGET_EVERY = 60.0             # s between forgetting the full buckets of a store


class Memory:
    """Buckets in this process alone: {key: the moment it is full again}."""

    def __init__(self):
        self.lock, self.fulls = threading.Lock(), {}

    def take(self, key, t, every, slack):
        with self.lock:
            if len(self.fulls) > MOST_KEYS:
                self.forget_full(t)
            full = self.fulls.get(key, 0.0)
            if full - t > slack:
                return False
            self.fulls[key] = max(full, t) + every
            return True

    def full(self, key):
        with self.lock:
            return self.fulls.get(key, 0.0)

    def forget_full(self, t):
        for k in [k for k, full in self.fulls.items() if full <= t]:
            del self.fulls[k]


class Buckets:
    """Token buckets by key: `burst` at once, then one every `every` s, in
    `store` (a limits.Limits, or Memory) under the prefix `kind`."""

    def __init__(self, burst, every, clock=time.time, store=None, kind="h:"):
        self.burst, self.every, self.clock, self.kind = burst, every, clock, kind
        self.store = Memory() if store is None else store
        self.forgotten = 0.0

    def take(self, key):
        """True when `key` may go on; else False, and nothing is taken."""
        t = self.clock()
        if t - self.forgotten >= FORGET_EVERY:
            self.forgotten = t
            self.store.forget_full(t)
        return self.store.take(self.kind + key, t, self.every,
                               (self.burst - 1) * self.every)

    def wait(self, key):
        """Seconds until `key` may go on again (0: now)."""
        full = self.store.full(self.kind + key)
        return max(0.0, full - self.clock() - (self.burst - 1) * self.every)


def network(address):
    """The network an address stands for: an IPv4 /24, an IPv6 /64 (an
    IPv4-mapped address as its IPv4's); anything else, itself."""
    try:
        ip = ipaddress.ip_address(address)
    except ValueError:
        return address
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    bits = 24 if ip.version == 4 else 64
    return str(ipaddress.ip_network("%s/%d" % (ip, bits), strict=False))


class Failures:
    """Failed sign-ins by address and by its network: a failure is let
    through (401) while both its buckets have room, and taken from both:
    `address` and `network` are each (burst, every)."""

    def __init__(self, address, network, store=None, clock=time.time):
        self.address = Buckets(*address, clock, store, "a:")
        self.network = Buckets(*network, clock, store, "n:")

    def take(self, address):
        net = network(address)
        if self.address.wait(address) or self.network.wait(net):
            return False
        return self.address.take(address) and self.network.take(net)

    def wait(self, address):
        return max(self.address.wait(address), self.network.wait(network(address)))


def failures(state, address, network):
    """The buckets of failed sign-ins (in `state`'s limits, if given)."""
    return Failures(address, network, state and state.limits)


def handins(state, burst, every):
    """The buckets of hand-ins by learner (in `state`'s limits, if given)."""
    return Buckets(burst, every, store=state and state.limits)


def downloads(state, burst, every):
    """The buckets of downloads by learner (in `state`'s limits, if given)."""
    return Buckets(burst, every, store=state and state.limits, kind="d:")
