"""The course's late policy and the staff's decisions as the server holds
them: the policy set on the server (over course.json's, until set back),
the decisions on the alerts, and what the pages and exports show of them.
Every grade of them comes from the one rule (grading.py); every change is
put on record through `recorded`."""

from datetime import datetime, timezone

from ..answers import clean
from ..errors import Refused
from ..grading import grading
from ..sets import latepolicy
from ..sets.latepolicy import percent_text
from ..tables import table
from .audit import audit

DECISIONS_HEADER = ["id", "decision", "percent", "reason", "alert", "who", "time"]
KINDS = {"copy": "another learner's message", "close": "close to another learner's "
         "message", "near": "a near miss", "late": "a late hand-in"}


def recorded(state, who, what):
    """A change of the grading on record: who (a Who, as the session
    names them) did what."""
    state.event("%s (by %s)" % (what, who or "the instructor"))
    audit(who, what, state)


# --- what is in force ---

def in_force(view, state):
    """(the late Policy, {id: Decision}) the server grades by now: the
    policy set on the server, else the course record's."""
    return policy_of(view, state), decisions_of(state)


def policy_of(view, state):
    return checked(view, state)[0]


def checked(view, state):
    """(the late Policy in force, why the server's no longer holds or
    None): one set on the server that the course's deadline has passed
    since (tools/handouts moved it) gives way to course.json's, and the
    instructor's page says so."""
    text = state.late_policy()
    if text is None:
        return view.course.late, None
    try:
        return view.course.policy_of(text, "the late policy set on this server"), None
    except Refused as e:
        return view.course.late, str(e)


def decisions_of(state):
    """{id: Decision} as kept; a row that no longer reads is none."""
    found = {}
    for ident, kind, share, reason in state.decisions():
        try:
            found[ident] = latepolicy.decision(kind, share, reason)
        except ValueError:
            pass
    return found


def written(policy, course):
    """The policy as a form holds it: every time in the course's zone,
    read back as it was (seconds and offset kept)."""
    return policy.text(lambda t: t.astimezone(course.zone).isoformat())


# --- the pages ---

def alerts(view, result, decisions):
    """[{id, what, owner, time, grade, decision}] of every alert, in time order:
    a hand-in that is another learner's message or close to it, a near
    miss of the learner's own, a late hand-in; each with the learner's
    grade by the rule and the decision standing, if any."""
    found = [(c.submitter, KINDS["copy" if c.close is None else "close"], c.owner, c.time)
             for c in result.copies]
    for ident, outcome in result.outcomes.items():
        message = view.key.messages[ident]
        for h, verdict, late in outcome.handins:
            if verdict == "wrong" and grading.near_miss(clean(h.answer), message):
                found.append((ident, KINDS["near"], None, h.time))
            if late:
                found.append((ident, KINDS["late"], None, h.time))
    far = datetime.max.replace(tzinfo=timezone.utc)
    return [{"id": i, "what": what, "owner": owner, "time": t,
             "grade": grade_text(result.outcomes[i]),
             "decision": decision_text(decisions.get(i))}
            for i, what, owner, t in sorted(found, key=lambda a: a[3] or far)]


def alerted(view, result, ident):
    """The alerts of one learner, in words, for the decision's record."""
    return "; ".join(sorted({a["what"] + (" (of %s)" % a["owner"] if a["owner"] else "")
                             for a in alerts(view, result, {}) if a["id"] == ident}))


def grade_text(outcome):
    """A learner's grade as the pages show it: `80%`, or `none`."""
    return "none" if outcome.percent is None else "%s%%" % percent_text(outcome.percent)


def decision_text(decision):
    if decision is None:
        return ""
    return decision.words() + (": %s" % decision.reason if decision.reason else "")


def over(outcome, policy, deadline, moment=None):
    """Whether the learner's time is over: past their deadline to the
    second a hand-in is stamped with, and a hand-in now earning nothing by
    the late policy (what shows their message waits for it)."""
    moment = (moment or datetime.now(timezone.utc)).replace(microsecond=0)
    due = outcome.due
    return due is not None and moment > due and \
        grading.shift(policy, due, deadline).credit(moment, due) == latepolicy.NOTHING


def message_shown(view, state, ident):
    """Whether the learner's page shows them their message now: the
    walkthrough released and their time over (what an extension may undo)."""
    text, released, _ = state.walkthrough()
    if not (released and text):
        return False
    late, decisions = in_force(view, state)
    handins, extension, _ = state.learner(ident)
    return over(view.judge(ident, handins, extension, late, decisions.get(ident)), late,
                view.course.deadline)


def now_earns(outcome, policy, deadline, moment=None):
    """What a correct hand-in now would earn the learner, in percent, now
    to the second a hand-in is stamped with."""
    moment = (moment or datetime.now(timezone.utc)).replace(microsecond=0)
    return outcome.less_cost(grading.shift(policy, outcome.due, deadline).credit(
        moment, outcome.due))


# --- the exports ---

def decisions_rows(state, learners):
    """Rows of decisions.csv (tools/grade --decisions reads them back), of
    `learners` alone: one taken out of the set keeps none."""
    return [[i, k, s, table.neutral(r), table.neutral(a), table.neutral(w), t]
            for i, k, s, r, a, w, t in state.decision_records() if i in learners]
