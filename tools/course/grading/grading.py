"""What counts of a learner's hand-ins, over records (HandIn: the learner,
the time, the answer, where it came from), whoever gathered them: a form's
file (handins.py reads those) or the course server's own database.

Of a learner's hand-ins the first correct one that earns anything counts,
else the last one that earns anything: before their deadline a hand-in
earns its full points; after it what the course's late policy gives
(latepolicy.py: by default nothing; an extension shifts the policy with
the deadline).  A late hand-in that earns nothing is noted, never counted.
A decision of the staff stands over all that; what the hints a learner
took cost comes off the grade either way.
Answers count without surrounding blanks, zero-width characters or quotes,
case kept.  A near miss is noted, never scored; an answer that is another
learner's message, or close to one (case, spacing or underscores, one
character), names its owner: a flag for the instructor, never a penalty
by itself."""

from dataclasses import dataclass, field

from ..answers import HandIn, clean
from ..sets.latepolicy import FULL, NONE, NOTHING, percent_text
from ..tables import table

GRADES_HEADER = ["id", "answer", "correct", "note", "percent"]


@dataclass
class Outcome:
    """One learner's hand-ins judged: each one's verdict (`correct`,
    `solved`: after an earlier correct one that counts, `wrong`) with
    whether it is late, and the percent it earns (`shares`, beside); the
    one that counts, whether it is right and what it earns; the staff's
    decision, which stands over them; what the hints taken cost."""
    handins: list = field(default_factory=list)     # [(HandIn, verdict, late)]
    counted: HandIn = None
    right: bool = None
    due: object = None
    shares: list = field(default_factory=list)      # [Decimal], beside handins
    earned: object = None                           # Decimal, None: nothing counted
    decision: object = None                         # latepolicy.Decision, or None
    cost: object = NOTHING                          # the hints', percent of the points

    @property
    def percent(self):
        """The learner's grade in percent of the points, None for none."""
        grade = self.decision.percent if self.decision else self.earned
        return grade if grade is None else self.less_cost(grade)

    def less_cost(self, share):
        """A share of the points less what the learner's hints cost."""
        return max(NOTHING, share - self.cost)

    @property
    def solved(self):
        return self.counted.time if self.right else None

    @property
    def late(self):
        return [h for h, _, late in self.handins if late]

    @property
    def uncounted(self):
        """The late hand-ins that earn nothing."""
        return [h for (h, _, late), s in zip(self.handins, self.shares) if late and not s]


@dataclass(frozen=True)
class Copy:
    """A hand-in that is another learner's message, or close to it."""
    submitter: str
    owner: str
    time: object        # aware datetime, or None where nothing tells the time
    where: str
    close: str = None   # how it differs (near_miss's words); None: exactly theirs


@dataclass
class Result:
    rows: list          # [[id, answer, correct, note]], the key's order
    scores: dict        # {id: percent (Decimal) | None (nothing counted)}
    outcomes: dict      # {id: Outcome}
    copies: list        # [Copy], in the order they were handed in
    warnings: list      # one line each
    summary: str        # one line


def one_off(a, b):
    """True when a and b differ by one character: changed, added or taken."""
    if abs(len(a) - len(b)) > 1 or a == b:
        return False
    i = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return a[i + 1:] == b[i + 1:] or a[i:] == b[i + 1:] or a[i + 1:] == b[i:]


def near_miss(answer, message):
    """Why `answer` nearly is `message`, or None."""
    if answer.casefold() == message.casefold():
        return "only case differs"
    if answer.replace(" ", "_") == message or \
            answer.replace(" ", "_").casefold() == message.casefold():
        return "spaces for underscores"
    if one_off(answer, message):
        return "one character off"
    return None


def loose(text):
    """A message as near misses see it: case folded, spaces as underscores."""
    return text.replace(" ", "_").casefold()


class Owners:
    """Whose message an answer is, or is close to, among all the set's
    messages (taken-out learners' too), found by index rather than by
    comparing each answer with every message."""

    def __init__(self, key):
        self.exact, self.loose, self.trimmed, self.mine = dict(key.owner), {}, {}, {}
        self.lengths = set()
        for message, ident in key.owner.items():
            self.mine.setdefault(ident, []).append(message)
            self.lengths.add(len(message))
            self.loose.setdefault(loose(message), set()).add(ident)
            for i in range(len(message)):
                self.trimmed.setdefault(message[:i] + message[i + 1:], set()).add(ident)

    def of(self, answer, ident):
        """(owner, how it differs or None) of another learner's message that
        `answer` is or is close to; (None, None) when none is."""
        owner = self.exact.get(answer)
        if owner is not None:
            return (owner, None) if owner != ident else (None, None)
        found = set(self.loose.get(loose(answer), ()))
        near = any(abs(len(answer) - n) <= 1 for n in self.lengths)
        for i in range(len(answer) + 1 if near else 0):
            trimmed = answer[:i] + answer[i + 1:]
            found |= {o for o in (self.exact.get(trimmed),) if o}
            found |= self.trimmed.get(trimmed, set()) | self.trimmed.get(answer, set())
        for owner in sorted(found - {ident}):
            why = self.why(answer, owner)
            if why:
                return owner, why
        return None, None

    def why(self, answer, owner):
        return next((w for w in map(lambda m: near_miss(answer, m), self.mine[owner])
                     if w), None)


def owners_of(key):
    """The Owners of a key, made once for it: the index costs more than
    grading a class's hand-ins with it."""
    found = getattr(key, "owners_index", None)
    if found is None:
        found = Owners(key)
        try:
            key.owners_index = found
        except AttributeError:
            pass
    return found


def judge(handins, message, due, policy=NONE, decision=None, cost=NOTHING):
    """THE rule, for one learner: `handins` in the order they were made,
    `due` their deadline (None: none; with no times, nothing is late),
    `policy` the late policy as it holds for them (shifted with their
    extension), `decision` the staff's, if any, `cost` what the hints
    they took cost (percent of the points)."""
    out = Outcome(due=due, decision=decision, cost=cost)
    counting = []
    for h in handins:
        late = due is not None and h.time > due
        share = policy.credit(h.time, due) if late else FULL
        right = clean(h.answer) == message
        verdict = "solved" if out.right else "correct" if right else "wrong"
        out.handins.append((h, verdict, late))
        out.shares.append(share)
        if share > NOTHING:
            counting.append(h)
            if right and not out.right:
                out.counted, out.right, out.earned = h, True, share
    if not out.right and counting:
        out.counted, out.right, out.earned = counting[-1], False, NOTHING
    return out


def shift(policy, due, deadline):
    """The policy of a learner whose deadline is `due`, the course's `deadline`."""
    return policy.shifted(due - deadline if due and deadline else None)


def grade(key, handins, deadline=None, extensions=None, left=None, warnings=(),
          policy=NONE, decisions=None, costs=None, traced=None):
    """The Result of a course's hand-ins (HandIn records, in the order they
    came) against a courseset.Key: `deadline` for everyone but those of
    `extensions` ({id: deadline}), the late `policy` shifted with each
    extension, the staff's `decisions` ({id: Decision}) over it, what the
    hints each learner took cost off it (`costs`, {id: percent}), the words
    of a counted answer that is a decoy or an earlier term's message
    (`traced`, {message: words}: sets/traces.words); `left`
    counts records a reader left out, by reason, for the summary."""
    extensions, left, decisions = extensions or {}, left or {}, decisions or {}
    costs = costs or {}
    mine = {}
    for h in handins:
        mine.setdefault(h.id, []).append(h)
    rows, scores, outcomes, copies = [], {}, {}, []
    owners = owners_of(key)
    tally = {"correct": 0, "wrong": 0, "not handed in": 0}
    late_count = 0
    for ident, message in key.messages.items():
        own = sorted(mine.get(ident, []), key=lambda h: h.time)
        due = extensions.get(ident, deadline)
        outcome = outcomes[ident] = judge(own, message, due, shift(policy, due, deadline),
                                          decisions.get(ident), costs.get(ident, NOTHING))
        for h in own:
            answer = clean(h.answer)
            if answer == message:
                continue
            owner, close = owners.of(answer, ident)
            if owner is not None:
                copies.append(Copy(ident, owner, h.time if not isinstance(h.time, int)
                                   else None, h.where, close))
        late_count += len(outcome.uncounted)
        scores[ident] = outcome.percent
        shown = "" if outcome.percent is None else percent_text(outcome.percent)
        if outcome.counted is None:         # nothing, or nothing that counts
            late_only = "handed in late only"
            if own:
                tally[late_only] = tally.get(late_only, 0) + 1
            else:
                tally["not handed in"] += 1
            rows.append([ident, "", "", "; ".join(filter(None, [
                late_note(outcome.uncounted, message), decided(outcome),
                hints_note(outcome)])), shown])
            continue
        answer = clean(outcome.counted.answer)
        tally["correct" if outcome.right else "wrong"] += 1
        rows.append([ident, answer, 1 if outcome.right else 0,
                     "; ".join(notes(answer, message, owners, outcome, len(own),
                                     traced or {})), shown])
    extra = ["%d hand-ins" % len(handins)]
    if late_count:
        extra.append("%d late, not counted" % late_count)
    exact = sum(1 for c in copies if c.close is None)
    if exact:
        extra.append("%d another learner's message" % exact)
    if len(copies) > exact:
        extra.append("%d close to another learner's" % (len(copies) - exact))
    if left:
        extra.append("left out: %s" % ", ".join("%d %s" % (v, k) for k, v in left.items()))
    summary = "%d learners: %s (%s)" % (len(key.messages), ", ".join(
        "%d %s" % (v, k) for k, v in tally.items()), "; ".join(extra))
    return Result(rows, scores, outcomes, copies, list(warnings), summary)


def notes(answer, message, owners, outcome, count, traced):
    """The note of a counted answer: whose message it is (another learner's,
    an earlier term's, a decoy) or is close to, or how near it is to the
    learner's own; the late ones; how many there were."""
    out = []
    if not outcome.right:
        own = near_miss(answer, message)
        owner, close = owners.of(answer, outcome.counted.id)
        if owner is not None and close is None:
            out.append("the message of %s" % owner)
        elif answer in traced:
            out.append(traced[answer])
        elif own:
            out.append("near miss: %s" % own)
        elif owner is not None:
            out.append("close to the message of %s (%s)" % (owner, close))
    counted, late = next((s, late) for (h, _, late), s in zip(outcome.handins, outcome.shares)
                         if h is outcome.counted)
    if outcome.right and late:          # in full too (`0% per day`, `last` alone): said
        out.append("late, %s%%" % percent_text(counted))
    if outcome.uncounted:
        out.append(late_note(outcome.uncounted, message))
    if count > 1:
        out.append("%d hand-ins" % count)
    if outcome.decision:
        out.append(decided(outcome))
    if outcome.cost:
        out.append(hints_note(outcome))
    return out


def hints_note(outcome):
    return "hints: less %s%%" % percent_text(outcome.cost) if outcome.cost else ""


def decided(outcome):
    """The note of the staff's decision, or nothing."""
    d = outcome.decision
    return "decided: %s%s" % (d.words(), " (%s)" % d.reason if d.reason else "") if d else ""


def late_note(late, message):
    if not late:
        return ""
    right = any(clean(h.answer) == message for h in late)
    return "late, not counted: %d hand-in%s%s" % (
        len(late), "" if len(late) == 1 else "s", " (one correct)" if right else "")


def grades_rows(result):
    """Rows of grades.csv.  Learners wrote the answers: they are kept from
    running as formulas; ids stay as they are, or they would no longer
    match."""
    return [[i, table.neutral(a), c, table.neutral(n), p] for i, a, c, n, p in result.rows]
