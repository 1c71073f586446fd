"""The audit log: every change the staff make (an extension, a lift, a new
code, a new pair, a decision, the late policy, a hint, a sign-in issued
or ended) on record with who made it, in what role, and when.  Any route
or command puts its change on record with audit(); staff.py shows the log
and exports it."""

import getpass
from datetime import datetime, timezone

from .auth import course


def audit(who, what, state=None):
    """`what` on record, made by `who` (a Who; None: the server's command
    line, named by the machine's user), in this request's server state or
    `state`."""
    if who is None:
        name, role = "command line (%s)" % getpass.getuser(), "instructor"
    else:
        name, role = who.name, who.role or "learner"
    (state or course().state).audit(name, role, what)


def new_pairs(state, view, old):
    """The learners whose message a new set changed (tools/handouts
    --reissue) on record, once for each new set however many workers read
    it: not again since the set's MANIFEST was written."""
    since = datetime.fromtimestamp(view.stamp[1] / 1e9, timezone.utc).replace(
        microsecond=0).isoformat()
    for ident, message in view.key.messages.items():
        if old.key.messages.get(ident, message) != message:
            state.audit("tools/handouts (%s)" % getpass.getuser(), "instructor",
                        "new pair for %s" % ident, since)
