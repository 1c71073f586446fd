"""A course's records as the server keeps them, in the shapes it hands out:
every hand-in (hand-ins.csv, a file tools/grade takes), the grades through
the grader's own code, the answers that are another learner's message."""

import tempfile
from pathlib import Path

from . import grading, table

HANDINS_HEADER = ["id", "time", "answer", "correct", "note"]
ALERTS_HEADER = ["submitter", "owner", "time", "downloaded own pair"]


def handins(state):
    """Rows of hand-ins.csv, in the order they came; learners' words kept
    from running as formulas in a spreadsheet."""
    return [[i, t, table.neutral(a), c, table.neutral(n)] for i, t, a, c, n in
            state.query("SELECT id, time, answer, correct, note FROM handins ORDER BY n")]


def extensions(state):
    return dict(state.query("SELECT id, deadline FROM extensions"))


def graded(state, view):
    """The grader's Result of every hand-in so far, with the extensions."""
    with tempfile.TemporaryDirectory(prefix="starchart-serve-") as work:
        path = Path(work) / "hand-ins.csv"
        path.write_bytes(table.csv_bytes(HANDINS_HEADER, handins(state)))
        ext, own = extensions(state), None
        if ext:
            own = Path(work) / "extensions.csv"
            own.write_bytes(table.csv_bytes(["id", "deadline"], ext.items()))
        try:
            return grading.grade(view.key, path, time_column="time", extensions=own)
        except table.Refused as e:
            raise table.Refused(str(e).replace(work + "/", "")) from None


def alerts(state):
    downloaded = {r[0] for r in state.query("SELECT id FROM downloads")}
    return [[s, o, t, "yes" if s in downloaded else "no"] for s, o, t in state.query(
        "SELECT id, owner, time FROM handins WHERE owner IS NOT NULL ORDER BY n")]
