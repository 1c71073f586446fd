"""A course's late policy: what a hand-in after the learner's deadline
earns, as a percent of the points.  Written on one line, the same at
tools/handouts --late, tools/grade --late and on the server's page, its
clauses apart by `;`:

    none                        late hand-ins count nothing (the default)
    until WHEN N%               credit by date: a late hand-in until WHEN earns
                                N% (as many steps as the course wants, in order)
    N% per day | N% per hour    a penalty for each day or hour begun late ...
    floor N%                    ... never below N%
    last WHEN                   after WHEN nothing counts (alone: late hand-ins
                                count in full until then)

WHEN is read by the deadline rule, in the course's zone.  A learner's
extension shifts every WHEN by as much as it moves their deadline.  A
course record without a policy has none: the rule as it always was.

Over what the policy gives stands the staff's decision on a learner's
grade (Decision): in full, nothing, or a percent of the points with the
reason, on every surface."""

import re
from dataclasses import dataclass, replace
from datetime import timedelta
from decimal import Decimal

FULL, NOTHING = Decimal(100), Decimal(0)
UNITS = {"day": timedelta(days=1), "hour": timedelta(hours=1)}
MOST_STEPS = 50
MOST_TEXT = 2000
PERCENT = re.compile(r"(\d{1,3}(?:\.\d{1,2})?)\s*%$")
EXAMPLE = "e.g. `until 2027-03-03 80%; until 2027-03-08 50%` or `10% per day; floor " \
          "40%; last 2027-03-10`"


@dataclass(frozen=True)
class Policy:
    steps: tuple = ()           # ((until, percent), ...), aware, in order
    per: Decimal = None         # percent off for each unit begun late
    unit: str = None            # "day" | "hour"
    floor: Decimal = NOTHING
    last: object = None         # aware: after it nothing counts

    @property
    def none(self):
        return not (self.steps or self.per is not None or self.last is not None)

    def shifted(self, by):
        """The policy of a learner whose deadline moved `by` (a timedelta)."""
        if not by:
            return self
        return replace(self, steps=tuple((t + by, p) for t, p in self.steps),
                       last=self.last + by if self.last is not None else None)

    def credit(self, moment, due):
        """The percent a hand-in at `moment` earns against the deadline
        `due` (None: nothing is late)."""
        if due is None or moment <= due:
            return FULL
        if self.last is not None and moment > self.last:
            return NOTHING
        if self.steps:
            return next((p for t, p in self.steps if moment <= t), NOTHING)
        if self.per is not None:
            begun = -(-(moment - due) // UNITS[self.unit])
            return max(self.floor, FULL - self.per * begun, NOTHING)
        return FULL if self.last is not None else NOTHING

    def text(self, shown=lambda t: t.isoformat()):
        """The policy as written, its times by `shown` (stored: ISO 8601
        with the offset, read back by parse())."""
        if self.none:
            return "none"
        out = ["until %s %s%%" % (shown(t), percent_text(p)) for t, p in self.steps]
        if self.per is not None:
            out.append("%s%% per %s" % (percent_text(self.per), self.unit))
            if self.floor:
                out.append("floor %s%%" % percent_text(self.floor))
        if self.last is not None:
            out.append("last %s" % shown(self.last))
        return "; ".join(out)

    def words(self, shown):
        """The policy in words for a page."""
        if self.none:
            return "a late hand-in counts nothing"
        out = ["until %s: %s%%" % (shown(t), percent_text(p)) for t, p in self.steps]
        if self.per is not None:
            out.append("%s%% off for each %s begun late%s" % (
                percent_text(self.per), self.unit,
                ", never below %s%%" % percent_text(self.floor) if self.floor else ""))
        elif not self.steps:
            out.append("a late hand-in counts in full")
        if self.last is not None:
            out.append("nothing counts after %s" % shown(self.last))
        return "; ".join(out)


NONE = Policy()


def percent_text(value):
    """A percent as written: no trailing zeros (80, 12.5)."""
    text = format(value.quantize(Decimal("0.01")), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def percent(text, told):
    m = PERCENT.match(text.strip())
    value = Decimal(m.group(1)) if m else None
    if value is None or value > FULL:
        raise ValueError("%s: %r is not a percent of 0 to 100 (e.g. 80%%)" % (told, text))
    return value


def parse(text, when, deadline=None):
    """The Policy of its one line; `when(text)` reads a WHEN (the deadline
    rule, raising ValueError); `deadline` the course's, which every WHEN
    must follow.  ValueError in one line for what is not one."""
    if len(text) > MOST_TEXT:
        raise ValueError("over %d characters" % MOST_TEXT)
    clauses = [c.strip() for c in text.strip().split(";") if c.strip()]
    if not clauses and text.strip():
        raise ValueError("%r: no clause of a late policy (%s)" % (text.strip(), EXAMPLE))
    if clauses in ([], ["none"]):
        return NONE
    steps, per, unit, floor, last = [], None, None, None, None
    for clause in clauses:
        word, _, rest = clause.partition(" ")
        m = re.fullmatch(r"(.+%)\s*per\s+(day|hour)", clause)
        if word == "until":
            at, _, share = rest.strip().rpartition(" ")
            if not at:
                raise ValueError("%r: `until WHEN N%%`" % clause)
            steps.append((when(at), percent(share, clause)))
        elif word == "last" and last is None:
            last = when(rest)
        elif word == "floor" and floor is None:
            floor = percent(rest, clause)
        elif m and per is None:
            per, unit = percent(m.group(1), clause), m.group(2)
        else:
            raise ValueError("%r: not a clause of a late policy (%s)" % (clause, EXAMPLE))
    if steps and per is not None:
        raise ValueError("credit by date (`until`) or a penalty (`per`), not both")
    if floor is not None and per is None:
        raise ValueError("`floor` goes with a penalty (`N% per day`)")
    if len(steps) > MOST_STEPS:
        raise ValueError("over %d steps" % MOST_STEPS)
    for (t0, p0), (t1, p1) in zip(steps, steps[1:]):
        if t1 <= t0 or p1 > p0:
            raise ValueError("the steps go on in time, each earning no more than the "
                             "one before")
    times = [t for t, _ in steps] + ([last] if last is not None else [])
    if deadline is not None and any(t <= deadline for t in times):
        raise ValueError("every WHEN is after the deadline")
    if last is not None and steps and steps[-1][0] > last:
        raise ValueError("`last` comes after the last step")
    return Policy(tuple(steps), per, unit, floor or NOTHING, last)


# --- the staff's decisions ---

DECISIONS = {"credit": FULL, "no credit": NOTHING, "percent": None}
DECISION_EXAMPLE = "credit, no credit, or percent with a percent and a reason"


@dataclass(frozen=True)
class Decision:
    kind: str           # of DECISIONS
    percent: Decimal    # of the points
    reason: str = ""

    def words(self):
        return self.kind if self.kind != "percent" else "%s%%" % percent_text(self.percent)


def decision(kind, share="", reason=""):
    """The Decision of its parts as written; ValueError in one line."""
    kind, share, reason = kind.strip().lower(), share.strip(), reason.strip()
    if kind not in DECISIONS:
        raise ValueError("%r is not a decision (%s)" % (kind[:40], DECISION_EXAMPLE))
    if kind != "percent":
        return Decision(kind, DECISIONS[kind], reason)
    if not reason:
        raise ValueError("a percent needs its reason")
    return Decision(kind, percent(share if share.endswith("%") else share + "%",
                                  "percent"), reason)
