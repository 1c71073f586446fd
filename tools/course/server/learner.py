"""The learners' blueprint: signing in with one's code, one's own zip, and
handing in, with the result by the grader's own rule."""

from types import SimpleNamespace
from urllib.parse import quote

from flask import Blueprint, current_app, g, make_response, redirect, render_template, \
    request, url_for

from ..grading import grading
from ..sets.latepolicy import percent_text
from ..sets.message import misshapen
from . import auth, evidence, hints, policy, receipts, state as db
from .auth import course, field, learner_required, sign_in_page, wrong_secret
from ..errors import Refused
from .state import Who

bp = Blueprint("learner", __name__)
WORDS = {"correct": "correct", "wrong": "not correct", "solved": "already solved"}


def record(ident):
    """The learner's hand-ins judged, their extension and whether they
    downloaded, from one read of the database."""
    state = course().state
    late, decisions = policy.in_force(g.view, state)
    handins, extension, downloaded = state.learner(ident)
    return SimpleNamespace(outcome=g.view.judge(ident, handins, extension, late,
                                                decisions.get(ident),
                                                state.hint_costs(ident).get(ident)),
                           extended=g.view.extension(extension) is not None,
                           downloaded=downloaded, late=late)


def page(ident, mine=None, status=200, **extra):
    """The learner's page: their deadline, their zip, the form and every
    hand-in with its verdict, in the course's zone (`mine` their record,
    read here when not given)."""
    mine = mine or record(ident)
    outcome = mine.outcome
    handins = [{"time": h.time, "answer": h.answer, "result": WORDS[verdict], "late": late,
                "earns": late_words(share) if late else ""}
               for (h, verdict, late), share in zip(outcome.handins, outcome.shares)]
    course_ = g.view.course
    return make_response(render_template(
        "learner.html", ident=ident, deadline=outcome.due, extended=mine.extended,
        zip_name=g.view.zip_name(ident), handins=handins,
        grade=policy.grade_text(outcome), decided=outcome.decision is not None,
        solved=outcome.solved is not None,
        now_earns=percent_text(policy.now_earns(outcome, mine.late, course_.deadline)),
        late_words=None if mine.late.none else grading.shift(
            mine.late, outcome.due, course_.deadline).words(course_.shown),
        help=hints.offered(course().state, ident, outcome, g.view.key.messages[ident],
                           policy.over(outcome, mine.late, course_.deadline)),
        **extra), status)


def late_words(share):
    return "late: not counted" if not share else "late: %s%% of the points" % \
        percent_text(share)


def too_many(response, wait):
    response.headers["Retry-After"] = str(int(wait) + 1)
    return response


@bp.get("/")
def home():
    """The sign-in form (`id`, `code`, `csrf`), or the learner's page."""
    if auth.staff():
        return redirect(url_for("instructor.home"), 303)
    ident = auth.learner()
    return page(ident) if ident else sign_in_page()


@bp.post("/sign-in")
def sign_in():
    """303 to `/`; 401 wrong; 429 with `Retry-After` once the address's
    failures are spent (`SIGN_IN_FAILS`, `NETWORK_FAILS`).

    Fields: `id`, `code`, `csrf`."""
    typed, code = field("id"), field("code")
    found = g.view.finder.find(typed) if typed.strip() else None
    generation = course().state.code_matches(found, code)
    if generation is None:
        return wrong_secret("That id and code do not match.", typed)
    auth.rotate(Who(found), generation)
    return redirect(url_for("learner.home"), 303)


@bp.post("/sign-out")
def sign_out():
    """303 to `/`.

    Fields: `csrf`."""
    auth.rotate(None)
    return redirect(url_for("learner.home"), 303)


@bp.get("/handout")
@learner_required
def handout(ident):
    """The learner's zip, named as its zip; 429 with `Retry-After` past
    `DOWNLOADS` of one learner."""
    downloads = course().downloads
    if not downloads.take(ident):
        return too_many(auth.message("Too many downloads", "You have downloaded your "
                                     "files many times just now: wait a minute and "
                                     "try again.", 429), downloads.wait(ident))
    try:
        data = g.view.handout(ident, current_app.config["MAX_ZIP"])
    except (OSError, Refused):
        g.view = course().current.get()
        try:
            data = g.view.handout(ident, current_app.config["MAX_ZIP"])
        except (OSError, Refused) as e:
            current_app.logger.error("a handout cannot be served: %s", getattr(
                e, "strerror", None) or e)
            return auth.message("Not available", "Your files cannot be served right "
                                "now; tell your instructor.", 503)
    if request.method != "HEAD" and ident not in course().downloaded:
        course().state.record_download(ident)   # the first: later ones write nothing
        course().downloaded.add(ident)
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
    """The page, with `correct`, `not correct` or `already solved` in
    `id="result"`, whose `data-result` is `correct`, `wrong` or `solved`;
    429 past `HANDIN_RATE`, and at `HANDINS_PER_DAY` or `HANDINS_IN_ALL`.

    Fields: `message`, `csrf`."""
    answer = grading.clean(field("message"))
    if not answer:
        return page(ident, status=400, problem="No message was given.")
    buckets = course().buckets
    if not buckets.take(ident):
        return too_many(page(ident, status=429, problem="Too many hand-ins at once: "
                             "wait a few seconds and try again."), buckets.every - 1)
    view, key = g.view, g.view.key
    owner = key.owner.get(answer)
    owner = owner if owner not in (None, ident) else None
    moment = db.now()
    mine = SimpleNamespace()

    mine.late, decisions = policy.in_force(view, course().state)
    cost = course().state.hint_costs(ident).get(ident)

    def judge(handins, extension, downloaded):
        """The new hand-in (the last of `handins`) judged with the learner's
        record, inside the transaction that keeps it."""
        mine.outcome = view.judge(ident, handins, extension, mine.late,
                                  decisions.get(ident), cost)
        mine.extended = view.extension(extension) is not None
        mine.downloaded = downloaded
        _, verdict, late = mine.outcome.handins[-1]
        notes = ["late"] if late else []
        notes += ["after solved"] if verdict == "solved" else []
        notes += ["the message of %s" % owner] if owner else []
        traced = evidence.note(course().traces, ident, answer, key.messages)
        notes += [traced] if traced and not owner else []
        return answer == key.messages[ident], "; ".join(notes), mine

    config = current_app.config
    reached, mine = course().state.add_handin(
        ident, moment, answer, judge, (config["HANDINS_PER_DAY"], config["HANDINS_IN_ALL"]),
        auth.client())
    if reached:
        return bound_reached(ident, reached)
    _, verdict, late = mine.outcome.handins[-1]
    receipt = receipts.make(course().receipt_key, ident, moment, answer, verdict, late)
    return page(ident, mine, result=verdict, late=late, receipt=receipt,
                late_earns=percent_text(mine.outcome.shares[-1]) if late and
                mine.outcome.shares[-1] else None,
                why=why_wrong(answer, key.owner.get(answer), ident,
                              course().traces.get()[0]) if verdict == "wrong" else None)


def why_wrong(answer, owner, ident, decoys=()):
    """What a wrong hand-in is, as far as the learner may be told: not a
    message's shape, another learner's message (the instructor sees whose;
    a decoy told as one, so that handing in what was found tells no decoy
    from a learner's message), the learner's own of an earlier pair, or no
    message of the course."""
    if owner == ident:
        return "that is the message of your earlier pair: your new pair holds another"
    if owner or answer in decoys:
        return "that is not your message"
    return misshapen(answer) or "that is no message of this course"


def bound_reached(ident, reached):
    config = current_app.config
    if reached == "day":
        text = "You have handed in %d times in 24 hours, the most there is: try " \
               "again tomorrow, or ask your instructor." % config["HANDINS_PER_DAY"]
    else:
        text = "You have handed in %d times, the most there is: ask your " \
               "instructor to allow more." % config["HANDINS_IN_ALL"]
    return page(ident, status=429, problem=text)
