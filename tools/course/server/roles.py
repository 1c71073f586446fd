"""The staff's roles and what each may do: the one table the access
decorators (auth.py) and the pages ask.

    see       the class, its alerts and learners, the audit log
    export    the CSV files, the gradebook written back
    decide    a decision on an alert
    extend    a learner's own deadline
    lift      a learner's bounds of hand-ins afresh
    reissue   the command of a new pair
    staff     the staff's sign-ins, issued and ended
    hints     the hints, the walkthrough and its release
    policy    the course's late policy
    decoys    the decoys: given out, and seen
    addresses the learners' addresses and networks of the signals"""

import re

EVERYTHING = frozenset({"see", "export", "decide", "extend", "lift", "reissue", "staff",
                        "hints", "policy", "decoys", "addresses"})
ROLES = {
    "instructor": EVERYTHING,
    "grader": frozenset({"see", "decide", "extend", "lift"}),
    "viewer": frozenset({"see", "export"}),
}
NAME = re.compile(r"[^\W_](?:[\w.@' -]{0,58}[^\W_])?")     # a staff member's name


def may(who, what):
    """Whether `who` (a Who, or None) may do `what`."""
    return bool(who) and what in ROLES.get(who.role, ())


def staff(who):
    """Whether `who` is of the staff, in any role."""
    return bool(who) and who.role in ROLES
