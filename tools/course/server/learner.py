"""The learners' blueprint: signing in with one's code, one's own zip, and
handing in, with the result by the grader's own rule."""

from datetime import datetime
from urllib.parse import quote

from flask import Blueprint, current_app, g, make_response, redirect, render_template, \
    request, url_for

from .. import grading, platforms, table
from . import auth, state as db, throttle
from .auth import course, field, learner_required

bp = Blueprint("learner", __name__)
WORDS = {"correct": "correct", "wrong": "not correct", "solved": "already solved"}


def page(ident, status=200, **extra):
    """The learner's page: their deadline, their zip, the form and every
    hand-in with its verdict, in the course's zone."""
    view, state = g.view, course().state
    outcome = view.outcome(state, ident)
    handins = [{"time": h.time, "shown": view.course.shown(h.time, named=False),
                "answer": h.answer, "result": WORDS[verdict], "late": late}
               for h, verdict, late in outcome.handins]
    return make_response(render_template(
        "learner.html", ident=ident, deadline=outcome.due,
        deadline_text=view.course.shown(outcome.due),
        extended=ident in state.extensions(), zip_name=view.zip_name(ident),
        handins=handins, **extra), status)


def sign_in_page(status=200, problem=None, typed_id=""):
    return make_response(render_template(
        "signin.html", problem=problem, typed_id=typed_id,
        id_words=platforms.id_words(g.view.course.id_column)), status)


def wrong_secret(problem, typed=""):
    """The answer to a wrong code or token: 401, or 429 once this address
    has spent its bucket of failures.  Only failures are counted, and only
    by address: a right secret is never refused for anyone's wrong ones."""
    failures = course().failures
    if failures.take(auth.client()):
        return sign_in_page(401, problem, typed)
    wait = int(failures.wait(auth.client())) + 1
    response = sign_in_page(429, "Too many failed sign-ins from here: try again in "
                            "%d s." % wait, typed)
    response.headers["Retry-After"] = str(wait)
    return response


@bp.get("/")
def home():
    if g.who == "instructor":
        return redirect(url_for("instructor.home"), 303)
    ident = auth.learner()
    return page(ident) if ident else sign_in_page()


@bp.post("/sign-in")
def sign_in():
    typed, code = field("id"), field("code")
    found = g.view.finder.find(typed) if typed.strip() else None
    if not course().state.code_matches(found, code):
        return wrong_secret("That id and code do not match.", typed)
    auth.rotate("learner:" + found)
    return redirect(url_for("learner.home"), 303)


@bp.post("/sign-out")
def sign_out():
    auth.rotate(None)
    return redirect(url_for("learner.home"), 303)


@bp.get("/handout")
@learner_required
def handout(ident):
    try:
        data = g.view.handout(ident)
    except (OSError, table.Refused):
        g.view = course().current.get()
        try:
            data = g.view.handout(ident)
        except (OSError, table.Refused) as e:
            current_app.logger.error("a handout cannot be served: %s", type(e).__name__)
            return auth.message("Not available", "Your files cannot be served right "
                                "now; tell your instructor.", 503)
    if request.method != "HEAD":        # a download is a zip sent
        course().state.record_download(ident)
    name = g.view.zip_name(ident)
    response = make_response(data)
    response.headers["Content-Type"] = "application/zip"
    ascii_name = name.encode("ascii", "replace").decode().replace("?", "_") \
        .replace('"', "_").replace("\\", "_")
    response.headers["Content-Disposition"] = (
        "attachment; filename=\"%s\"; filename*=UTF-8''%s"
        % (ascii_name, quote(name, safe="")))
    return response


@bp.post("/hand-in")
@learner_required
def hand_in(ident):
    answer = db.kept_answer(grading.clean(field("message")))
    if not answer:
        return page(ident, 400, problem="No message was given.")
    if not course().buckets.take(ident):
        response = page(ident, 429, problem="Too many hand-ins at once: wait a few "
                        "seconds and try again.")
        response.headers["Retry-After"] = str(int(throttle.EVERY))
        return response
    if course().state.reached(ident):
        return bound_reached(ident)
    view, state = g.view, course().state
    key = view.key
    right = answer == key.messages[ident]
    owner = key.owner.get(answer)
    owner = owner if owner not in (None, ident) else None
    moment = db.now()
    before = view.outcome(state, ident)
    after = grading.judge([h for h, _, _ in before.handins] + [grading.HandIn(
        ident, datetime.fromisoformat(moment), answer, "new")], key.messages[ident], before.due)
    _, verdict, late = after.handins[-1]
    notes = ["late"] if late else []
    notes += ["after solved"] if verdict == "solved" else []
    notes += ["the message of %s" % owner] if owner else []
    if not state.add_handin(ident, moment, answer, right, late, owner, "; ".join(notes)):
        return bound_reached(ident)
    return page(ident, result=verdict, late=late)


def bound_reached(ident):
    if course().state.reached(ident) == "day":
        text = "You have handed in %d times in 24 hours, the most there is: try " \
               "again tomorrow, or ask your instructor." % db.PER_DAY
    else:
        text = "You have handed in %d times, the most there is: ask your " \
               "instructor to allow more." % db.IN_ALL
    return page(ident, 429, problem=text)
