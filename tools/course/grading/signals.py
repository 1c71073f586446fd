"""Signs of sharing in what the course server keeps (first downloads,
sign-ins and hand-ins with their times and addresses), each with its
evidence: things to look at, never a verdict.  The server's page and
export and tools/grade (from the server's activity.csv) ask this one
module, and so agree.

    before download   a learner's own message handed in before they ever
                      downloaded their pair
    fast              first download to first correct below FRACTION of the
                      class's median, with at least MIN_CLASS learners timed
    burst             BURST_LEARNERS or more learners' first correct hand-ins
                      within BURST_SECONDS, from one network (/24 of IPv4,
                      /64 of IPv6)
    many networks     one learner seen (signing in, handing in) from
                      MANY_NETWORKS networks or more
    shared network    one network that MANY_LEARNERS learners or more were
                      seen from
    another's message a hand-in that is another learner's message, or close
                      to it (grading.Owners)
    earlier term      a hand-in that is the message of an earlier term's learner
    decoy             a hand-in of a decoy the instructor gave out"""

import ipaddress
import statistics
from dataclasses import dataclass

from ..answers import clean
from ..sets.courserecord import stored
from . import grading

FRACTION, MIN_CLASS = 0.1, 5
BURST_LEARNERS, BURST_SECONDS = 3, 60
MANY_NETWORKS, MANY_LEARNERS = 4, 5
KINDS = ("before download", "fast", "burst", "many networks", "shared network",
         "another's message", "earlier term", "decoy")
HEADER = ["signal", "kind", "learner", "time", "evidence"]
ACTIVITY_HEADER = ["what", "id", "time", "address", "answer"]   # the server's activity.csv
RULES = {
    "fast": "first download to first correct below %d%% of the class's median, "
            "%d learners timed or more" % (FRACTION * 100, MIN_CLASS),
    "burst": "%d learners or more correct within %d s from one network (/24, /64)"
             % (BURST_LEARNERS, BURST_SECONDS),
    "many networks": "one learner seen from %d networks or more" % MANY_NETWORKS,
    "shared network": "one network %d learners or more were seen from" % MANY_LEARNERS,
}


@dataclass(frozen=True)
class Signal:
    kind: str
    learners: tuple     # the learners it names, in the key's order
    time: object        # aware datetime, or None
    evidence: str
    withheld: str = None    # the evidence without its addresses and networks, when it has any

    def said(self, addresses=True):
        """The evidence, its addresses and networks but for the instructor's
        role (`addresses`) withheld."""
        return self.evidence if addresses or self.withheld is None else self.withheld


@dataclass(frozen=True)
class Spread:
    """The class's times from first download to first correct, in seconds."""
    count: int
    least: float = None
    quartiles: tuple = None     # (lower, median, upper)
    most: float = None

    @property
    def below(self):
        """The time under which a learner is named; None: too few timed."""
        return self.quartiles[1] * FRACTION if self.count >= MIN_CLASS else None

    def words(self):
        if not self.count:
            return "No learner has both downloaded and solved yet."
        low, median, high = self.quartiles
        out = "%d learners timed: fastest %s, quartiles %s, %s (median), %s; slowest %s" % (
            self.count, span(self.least), span(low), span(median), span(high),
            span(self.most))
        if self.below is None:
            return out + "; fewer than %d, so nobody is named." % MIN_CLASS
        return out + "; named below %s." % span(self.below)


@dataclass
class Findings:
    signals: list       # [Signal], by kind then time
    spread: Spread


def network(address):
    """The network of an address (/24, /64; a mapped IPv4 address as IPv4),
    or None for what is no IP address, and for loopback: this machine (a
    proxy on it not named with --proxy) is no learner's network."""
    try:
        ip = ipaddress.ip_address(address.strip("[]").split("%")[0])
    except ValueError:
        return None
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    if ip.is_loopback or ip.is_unspecified:
        return None
    return ipaddress.ip_network("%s/%d" % (ip, 24 if ip.version == 4 else 64), strict=False)


def span(seconds):
    seconds = int(round(seconds))
    if seconds < 120:
        return "%d s" % seconds
    if seconds < 7200:
        return "%d min" % (seconds // 60)
    return "%d h %d min" % (seconds // 3600, seconds % 3600 // 60)


def activity(rows):
    """(handins, downloads, seen) for find() from rows of activity.csv
    ({column: value}, as the server writes them or reads its own records)."""
    handins, downloads, seen = [], {}, []
    for r in rows:
        t = stored(r["time"], "activity: a time")
        if r["what"] == "hand-in":
            handins.append((r["id"], t, r["answer"], r["address"]))
        elif r["what"] == "download":
            downloads[r["id"]] = min(t, downloads.get(r["id"], t))
        elif r["what"] == "sign-in":
            seen.append((r["id"], t, r["address"]))
    return handins, downloads, seen


def find(key, handins, downloads=None, seen=None, decoys=None, earlier=None):
    """The Findings of a class: `handins` [(id, aware time, answer,
    address)] in the order they came, `downloads` {id: first download} and
    `seen` [(id, time, address)] of the sign-ins (None: not known, and the
    signals that need them are not looked for); `decoys` {message: note},
    `earlier` {message: (owner, term)}."""
    order = {i: n for n, i in enumerate(key.messages)}
    handins = [(i, t, clean(a), addr) for i, t, a, addr in handins if i in order]
    out = traced(key, handins, decoys or {}, earlier or {})
    firsts = {}
    for i, t, a, addr in sorted(handins, key=lambda h: h[1]):
        if a == key.messages[i] and i not in firsts:
            firsts[i] = (t, addr)
    spread = Spread(0)
    if downloads is not None:
        shown = key.course.shown
        for i, (t, _) in firsts.items():
            first = downloads.get(i)
            if first is None or first > t:
                out.append(Signal("before download", (i,), t, "correct at %s; %s" % (
                    shown(t), "first download at %s" % shown(first) if first
                    else "never downloaded")))
        spread, fast = quick(firsts, downloads)
        out += fast
    if any(addr for _, _, _, addr in handins):
        out += bursts(firsts, order)
    if seen is not None:
        out += networks([(i, addr) for i, _, addr in seen if i in order]
                        + [(i, addr) for i, _, _, addr in handins], order)
    rank = {k: n for n, k in enumerate(KINDS)}
    out.sort(key=lambda s: (rank[s.kind], s.time is None, s.time or 0,
                            [order[i] for i in s.learners]))
    return Findings(out, spread)


def traced(key, handins, decoys, earlier):
    """Hand-ins of another learner's message (or close to it), an earlier
    term's and a decoy: one's own message is never any of them."""
    owners, out = grading.owners_of(key), []
    for i, t, a, _ in handins:
        if a == key.messages[i]:
            continue
        if a in key.owner:
            if key.owner[a] != i:
                out.append(Signal("another's message", (i,), t, "the message of %s"
                                  % key.owner[a]))
        elif a in decoys:
            out.append(Signal("decoy", (i,), t, "handed in the decoy given %s"
                              % decoys[a]))
        elif a in earlier:
            owner, term = earlier[a]
            out.append(Signal("earlier term", (i,), t, "the message of %s of term %s"
                              % (owner, term)))
        else:
            owner, close = owners.of(a, i)
            if owner is not None:
                out.append(Signal("another's message", (i,), t,
                                  "close to the message of %s (%s)" % (owner, close)))
    return out


def quick(firsts, downloads):
    """(Spread, [Signal]) of the times from first download to first correct."""
    took = {i: (t - downloads[i]).total_seconds() for i, (t, _) in firsts.items()
            if i in downloads and downloads[i] <= t}
    if not took:
        return Spread(0), []
    values = sorted(took.values())
    quartiles = tuple(statistics.quantiles(values, n=4, method="inclusive")) \
        if len(values) > 1 else (values[0],) * 3
    spread = Spread(len(values), values[0], quartiles, values[-1])
    below = spread.below
    if below is None:
        return spread, []
    return spread, [Signal("fast", (i,), firsts[i][0], "correct %s after the first "
                           "download; the class's median %s" % (span(s), span(quartiles[1])))
                    for i, s in took.items() if s < below]


def bursts(firsts, order):
    """First correct hand-ins from one network close together."""
    by_net = {}
    for i, (t, addr) in firsts.items():
        net = network(addr)
        if net is not None:
            by_net.setdefault(net, []).append((t, i, addr))
    out = []
    for net, rows in sorted(by_net.items(), key=lambda kv: str(kv[0])):
        rows.sort()
        start = 0
        while start < len(rows):
            end = start
            while end < len(rows) and (rows[end][0] - rows[start][0]).total_seconds() \
                    <= BURST_SECONDS:
                end += 1
            if end - start >= BURST_LEARNERS:
                group = rows[start:end]
                said = "%d learners correct within %s from " % (
                    len(group), span((group[-1][0] - group[0][0]).total_seconds()))
                out.append(Signal("burst", tuple(sorted({i for _, i, _ in group},
                                                        key=order.get)), group[0][0],
                                  said + "%s (%s)" % (net, ", ".join(sorted(
                                      {a for _, _, a in group}))), said + "one network"))
                start = end
            else:
                start += 1
    return out


def networks(pairs, order):
    """One learner from many networks, and one network of many learners."""
    nets, people = {}, {}
    for i, addr in pairs:
        net = network(addr)
        if net is not None:
            nets.setdefault(i, set()).add(net)
            people.setdefault(net, set()).add(i)
    out = [Signal("many networks", (i,), None, "seen from %d networks: %s" % (
        len(n), ", ".join(sorted(map(str, n)))), "seen from %d networks" % len(n))
           for i, n in sorted(nets.items(), key=lambda kv: order[kv[0]])
           if len(n) >= MANY_NETWORKS]
    out += [Signal("shared network", tuple(sorted(p, key=order.get)), None,
                   "%d learners seen from %s" % (len(p), net),
                   "%d learners seen from one network" % len(p))
            for net, p in sorted(people.items(), key=lambda kv: str(kv[0]))
            if len(p) >= MANY_LEARNERS]
    return out


def rows(findings, addresses=True):
    """Rows of signals.csv: one a learner a signal names, the signal's
    number tying a burst's learners together; the addresses and networks
    withheld unless `addresses`."""
    for n, s in enumerate(findings.signals, 1):
        for i in s.learners:
            yield [n, s.kind, i, s.time.isoformat() if hasattr(s.time, "isoformat")
                   else "", s.said(addresses)]
