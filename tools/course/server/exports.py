"""The server's CSV exports: every hand-in (hand-ins.csv, for tools/grade
--time-column time), the grades (grades.csv, as tools/grade writes them),
the alerts, the extensions, the staff's decisions, the instructor's
events and the audit log of every change; sent a chunk of rows at a
time, or gathered for the course's archive.  Learners' words
are kept from running as formulas in a spreadsheet."""

from flask import current_app

from ..grading import grading, signals

from ..tables import table
from ..sets.latepolicy import percent_text
from ..tables.table import visible
from . import policy

HANDINS_HEADER = ["id", "time", "answer", "correct", "note"]
ALERTS_HEADER = ["submitter", "owner", "time", "downloaded own pair", "close"]
EXTENSIONS_HEADER = ["id", "deadline"]
EVENTS_HEADER = ["time", "what"]
AUDIT_HEADER = ["time", "who", "role", "what"]
HINTS_HEADER = ["id", "hints", "percent"]
CHUNK = 2000                    # rows of a CSV sent at a time


def handins_rows(state):
    """Rows of hand-ins.csv, in the order they came (times ISO 8601 UTC);
    ids as the key has them, so that tools/grade reads them back."""
    for _, i, t, a, c, n in state.handins():
        yield [i, t, table.neutral(a), c, table.neutral(n)]


def alerts_rows(state, result):
    """(submitter, owner, time, downloaded own pair, close) of every hand-in
    that is another learner's message or close to it, in the order they
    came; `close` says how it differs, empty for an exact copy."""
    downloaded = state.downloads()
    copies = sorted(result.copies, key=lambda c: c.time)
    return [[visible(c.submitter), visible(c.owner),
             c.time.isoformat() if c.time else "",
             "yes" if c.submitter in downloaded else "no", c.close or ""]
            for c in copies]


def audit_rows(state):
    """Rows of audit.csv: every change, who made it, in what role, as made."""
    for row in state.audited():
        yield [table.neutral(str(c)) for c in row]


def hints_rows(state, learners=None):
    """Rows of hints.csv: what each learner's hints cost, in percent of the
    points (tools/grade --hints reads them back); ids as the key has them,
    only those of `learners` when given."""
    counts = {}
    for ident, *_ in state.taken():
        counts[ident] = counts.get(ident, 0) + 1
    for ident, cost in sorted(state.hint_costs().items()):
        if learners is None or ident in learners:
            yield [ident, counts[ident], percent_text(cost)]


def extensions_rows(state, learners):
    """Rows of extensions.csv, of `learners` alone (tools/grade refuses an
    id that is not of the set: one taken out of it keeps none)."""
    return [(i, d) for i, d in state.extensions().items() if i in learners]


def grades_rows(result):
    return grading.grades_rows(result)


def signals_rows(findings, addresses=True):
    """Rows of signals.csv, learners' words neutral; their addresses and
    networks withheld unless `addresses`."""
    for row in signals.rows(findings, addresses):
        yield [c if isinstance(c, int) else table.neutral(c) for c in row]


def archive(state, result):
    """{name: CSV bytes} of what the course must keep."""
    return {
        "hand-ins.csv": table.csv_bytes(HANDINS_HEADER, handins_rows(state)),
        "grades.csv": table.csv_bytes(grading.GRADES_HEADER, grades_rows(result)),
        "alerts.csv": table.csv_bytes(ALERTS_HEADER, alerts_rows(state, result)),
        "extensions.csv": table.csv_bytes(EXTENSIONS_HEADER,
                                          extensions_rows(state, result.outcomes)),
        "decisions.csv": table.csv_bytes(policy.DECISIONS_HEADER,
                                         policy.decisions_rows(state, result.outcomes)),
        "events.csv": table.csv_bytes(EVENTS_HEADER, state.events()),
        "hints.csv": table.csv_bytes(HINTS_HEADER, hints_rows(state, result.outcomes)),
        "audit.csv": table.csv_bytes(AUDIT_HEADER, audit_rows(state)),
    }


def download(header, rows, name, chunk=CHUNK):
    """A CSV file sent as it is written, `chunk` rows at a time (`rows`
    any iterable: a generator is not held whole)."""
    def parts():
        yield table.csv_bytes(header, [])
        batch = []
        for row in rows:
            batch.append(row)
            if len(batch) == chunk:
                yield table.csv_bytes(None, batch)
                batch = []
        if batch:
            yield table.csv_bytes(None, batch)
    response = current_app.response_class(parts(), mimetype="text/csv")
    response.headers["Content-Type"] = "text/csv; charset=utf-8"
    response.headers["Content-Disposition"] = 'attachment; filename="%s"' % name
    return response
