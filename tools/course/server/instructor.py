"""The instructor's blueprint: signing in with the token, the class and its
alerts by the grader's own rule, extensions, re-issuing, and the exports
in the grader's and the platform's shapes."""

import hmac
import io
import os
import re
import shlex
import tempfile
import unicodedata
from datetime import datetime
from pathlib import Path

from flask import Blueprint, abort, current_app, g, make_response, redirect, \
    render_template, request, url_for

from .. import grading, platforms, table
from ..table import Refused
from . import auth, state as db
from .auth import course, field, instructor_required
from .learner import sign_in_page, wrong_secret

bp = Blueprint("instructor", __name__, url_prefix="/instructor")
HANDINS_HEADER = ["id", "time", "answer", "correct", "note"]
ALERTS_HEADER = ["submitter", "owner", "time", "downloaded own pair"]


# --- what the exports and the page show ---

def handins_rows(state):
    """Rows of hand-ins.csv, in the order they came (times ISO 8601 UTC);
    learners' words kept from running as formulas in a spreadsheet."""
    return [[i, t, table.neutral(a), c, table.neutral(n)]
            for _, i, t, a, c, n in state.handins()]


def alerts_rows(state, result):
    """(submitter, owner, time, downloaded own pair) of every hand-in that is
    another learner's message, in the order they came."""
    downloaded = state.downloads()
    copies = sorted(result.copies, key=lambda c: c[2])
    return [[s, o, t.isoformat() if t else "", "yes" if s in downloaded else "no"]
            for s, o, t, _ in copies]


def class_rows(view, state, result):
    downloads, extensions = state.downloads(), state.extensions()
    rows = []
    for ident in view.key.messages:
        outcome = result.outcomes[ident]
        first = downloads.get(ident)
        rows.append({"id": ident, "handins": len(outcome.handins),
                     "first": view.course.shown(_time(first), named=False),
                     "solved": view.course.shown(outcome.solved, named=False),
                     "late": len(outcome.late),
                     "deadline": view.course.shown(outcome.due, named=False) or "none",
                     "extended": ident in extensions})
    return rows


def _time(text):
    return datetime.fromisoformat(text) if text else None


def page(status=200, **extra):
    view, state = g.view, course().state
    result = view.graded(state)
    rows = class_rows(view, state, result)
    alerts = [dict(zip(("submitter", "owner", "time", "downloaded"), a))
              for a in alerts_rows(state, result)]
    for a in alerts:
        a["time"] = view.course.shown(_time(a["time"]), named=False)
    return make_response(render_template(
        "instructor.html", learners=rows, alerts=alerts,
        solved=sum(1 for r in rows if r["solved"]),
        deadline_text=view.course.shown(view.course.deadline), **extra), status)


# --- routes ---

@bp.post("/sign-in")
def sign_in():
    token = field("token")
    if not hmac.compare_digest(token.strip().encode(), course().state.token()):
        return wrong_secret("That is not the instructor token.")
    auth.rotate("instructor")
    course().state.event("instructor signed in from %s" % auth.client())
    return redirect(url_for("instructor.home"), 303)


@bp.get("")
def home():
    if g.who != "instructor":
        return sign_in_page(403 if g.who else 200)
    return page()


def chosen():
    found = g.view.finder.find(field("id"))
    if found is None:
        abort(400)
    return found


@bp.post("/extension")
@instructor_required
def extension():
    ident, text = chosen(), field("deadline").strip()
    state = course().state
    if not text:
        state.set_extension(ident, None)
        return page(notice="%s has the course's deadline again." % ident)
    try:
        moment = g.view.course.deadline_of(text, "deadline")
    except Refused:
        return page(400, notice="%r is not an ISO 8601 time." % text)
    state.set_extension(ident, moment.isoformat())
    return page(notice="%s's deadline is now %s." % (ident, g.view.course.shown(moment)))


@bp.post("/lift")
@instructor_required
def lift():
    ident = chosen()
    course().state.lift(ident)
    return page(notice="%s may hand in again: %d more in 24 hours, %d more in all."
                % (ident, db.PER_DAY, db.IN_ALL))


@bp.post("/reissue")
@instructor_required
def reissue():
    ident = chosen()
    command = "tools/handouts --reissue %s --key COURSE.KEY --out %s" % (
        shlex.quote(ident), shlex.quote(os.path.abspath(current_app.config["SET"])))
    return page(command=command, command_for=ident)


def csv_download(data, name):
    response = make_response(data)
    response.headers["Content-Type"] = "text/csv; charset=utf-8"
    response.headers["Content-Disposition"] = 'attachment; filename="%s"' % name
    return response


@bp.get("/hand-ins.csv")
@instructor_required
def export_handins():
    state = course().state
    state.event("exported hand-ins.csv")
    return csv_download(table.csv_bytes(HANDINS_HEADER, handins_rows(state)),
                        "hand-ins.csv")


@bp.get("/grades.csv")
@instructor_required
def export_grades():
    state = course().state
    result = g.view.graded(state)
    state.event("exported grades.csv")
    return csv_download(table.csv_bytes(grading.GRADES_HEADER,
                                        grading.grades_rows(result)), "grades.csv")


@bp.post("/grades")
@instructor_required
def export_gradebook():
    upload = request.files.get("export")
    assignment, points = field("assignment").strip(), field("points").strip() or None
    if upload is None or not assignment:
        return page(400, notice="Give a gradebook export and the assignment's column.")
    most = current_app.config["MAX_EXPORT"]
    data = upload.stream.read(most + 1)
    if len(data) > most:
        abort(413)
    name = safe_name(upload.filename)
    state = course().state
    with tempfile.TemporaryDirectory(prefix="starchart-serve-") as work:
        export = Path(work) / name
        export.write_bytes(data)
        out = io.BytesIO()
        try:
            result = g.view.graded(state)
            counts = platforms.write_gradebook(
                export, assignment, result.scores, points,
                request.form.get("overwrite") == "1", out,
                g.view.course.platform, g.view.key.learners)
        except Refused as e:
            return page(400, notice=str(e).replace(work + "/", ""))
    state.event("exported a gradebook (%s)" % ", ".join(
        "%d %s" % (v, k) for k, v in counts.items()))
    response = make_response(out.getvalue())
    response.headers["Content-Type"] = "text/csv"
    response.headers["Content-Disposition"] = 'attachment; filename="%s"' % name
    return response


def safe_name(name):
    name = unicodedata.normalize("NFC", os.path.basename(name or ""))
    name = re.sub(r"[^A-Za-z0-9._-]", "_", name).lstrip(".")
    return name[:100] or "gradebook.csv"
