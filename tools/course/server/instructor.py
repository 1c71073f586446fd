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
from datetime import datetime, timezone
from pathlib import Path

from flask import Blueprint, abort, current_app, g, make_response, redirect, \
    render_template, request, url_for
from markupsafe import Markup

from ..platforms import gradebooks

from ..grading import grading
from ..sets import latepolicy, traces

from ..tables import table
from ..sets.serverfiles import CODES
from ..errors import Refused
from ..tables.table import visible
from ..grading import signals
from . import auth, evidence, exports, picture, policy, roles, state as db
from .auth import allowed, course, field, instructor_required, sign_in_page, wrong_secret
from ..sets.courserecord import stored
from .audit import audit
from .state import INSTRUCTOR, Who

bp = Blueprint("instructor", __name__, url_prefix="/instructor")
PAGE = 50                       # learners on a page
AROUND = 3                      # page numbers shown either side of this one
ARCHIVE = "records.zip"         # the course's archive, as the page's commands name it
SHOW = {                        # the filters of the class: what each keeps
    "all": ("every learner", lambda row: True),
    "not-downloaded": ("not downloaded", lambda row: not row["first"]),
    "no-hand-in": ("no hand-in", lambda row: not row["handins"]),
    "solved": ("solved", lambda row: row["solved"]),
    "late": ("late hand-ins", lambda row: row["late"]),
    "flagged": ("flagged", lambda row: row["flagged"]),
}
TRACED = ("decoy", "earlier term")     # the signals of a message traced, beside the alerts


# --- what the page shows ---

def class_rows(view, state, result, downloads, found):
    """A row of every learner, in the key's order, with what the filters
    and the search look at; times as shown, only for the rows shown.  A
    learner is flagged for another's message, a decoy or an earlier term's."""
    extensions = state.extensions()
    flagged = {c.submitter for c in result.copies} | {
        i for s in found.signals if s.kind in TRACED for i in s.learners}
    rows = []
    for ident in view.key.messages:
        outcome = result.outcomes[ident]
        rows.append({"id": ident, "handins": len(outcome.handins),
                     "first": downloads.get(ident), "solved": outcome.solved,
                     "late": len(outcome.late), "due": outcome.due,
                     "extended": view.extension(extensions.get(ident)) is not None,
                     "flagged": ident in flagged, "grade": policy.grade_text(outcome)})
    return rows


def shown_rows(rows):
    for row in rows:
        yield dict(row, first=stored(row["first"]))


def matching(view, rows, text):
    """The rows of learners any of whose ids (their id, email, login or
    number) holds `text`, ignoring case; `text` naming one exactly first."""
    text = text.strip()
    if not text:
        return rows
    exact = view.finder.find(text)
    folded = table.fold(text)
    ids = {l.id: " ".join([l.id, *l.others.values()]) for l in view.key.learners}
    return [r for r in rows if r["id"] == exact] + [
        r for r in rows if r["id"] != exact and folded in table.fold(ids.get(r["id"], r["id"]))]


def numbers(number, pages):
    """The page numbers to offer: the first, the last and those around
    `number`, with None where some are left out."""
    shown = sorted({1, pages} | set(range(max(1, number - AROUND),
                                          min(pages, number + AROUND) + 1)))
    out = []
    for n in shown:
        if out and n > out[-1] + 1:
            out.append(None)
        out.append(n)
    return out


def page(status=200, show="all", find="", number=1, **extra):
    """The instructor's page: the class's summary and picture, the alerts,
    and one page of learners, filtered by `show` and found by `find`."""
    view, state = g.view, course().state
    result = view.graded(state, course().traces)
    downloaded = state.downloads()
    found = evidence.findings(view, state, course().traces)
    rows = class_rows(view, state, result, downloaded, found)
    counts = {name: sum(1 for r in rows if keep(r)) for name, (_, keep) in SHOW.items()}
    chosen = matching(view, [r for r in rows if SHOW[show][1](r)], find)
    pages = max(1, -(-len(chosen) // PAGE))
    number = min(max(number, 1), pages)
    alerts = [{"submitter": c.submitter, "owner": c.owner, "time": c.time,
               "downloaded": "yes" if c.submitter in downloaded else "no",
               "close": c.close} for c in sorted(result.copies, key=lambda c: c.time)]
    return make_response(render_template(
        "instructor.html", learners=list(shown_rows(chosen[(number - 1) * PAGE:
                                                           number * PAGE])),
        total=len(rows), found=len(chosen), counts=counts, shows=SHOW, show=show,
        find=find, number=number, pages=pages, numbers=numbers(number, pages),
        alerts=alerts, solved=counts["solved"],
        pictures=pictures(view, result, downloaded, found), evidence=shown_evidence(found),
        late_codes=state.late_count(), codes_file=state.dir / CODES,
        deadline_text=view.course.shown(view.course.deadline),
        **grading_of(view, state, result), **extra), status)


def grading_of(view, state, result):
    """What the page shows of the late policy and the decisions: the policy
    in words and as its form holds it, whether it is the server's (or why
    the server's no longer holds), the alerts with their decisions, and tools/grade's command that grades
    the course's archive as the server does."""
    (late, broken), decisions = policy.checked(view, state), policy.decisions_of(state)
    own = state.late_policy() is not None and not broken
    folder = shlex.quote(os.path.abspath(current_app.config["SET"]))
    archive = "tools/serve %s --archive %s" % (folder, ARCHIVE)
    command = "tools/grade %s %s" % (
        shlex.quote(os.path.join(os.path.abspath(current_app.config["SET"]), "answers.csv")),
        ARCHIVE)
    return {"late_words": late.words(view.course.shown), "late_broken": broken,
            "late_text": policy.written(late, view.course), "late_own": own,
            "decisions": policy.alerts(view, result, decisions), "grade_command": command,
            "archive_command": archive}


def paging():
    """The filter and the page a request asks for (never an id: ids are
    searched for by POST, and stay out of URLs)."""
    show = request.values.get("show", "all")
    number = request.values.get("page", "1")
    return (show if show in SHOW else "all",
            int(number) if number.isascii() and number.isdigit() and len(number) < 7
            else 1)


def shown_evidence(found):
    """The signals, the class's spread, the rules, the decoys and earlier
    terms, for the page's section of evidence: the learners' addresses
    for the role that may see them."""
    decoys, earlier = course().traces.get()
    addresses = roles.may(g.who, "addresses")
    terms = {}
    for _, term in earlier.values():
        terms[term] = terms.get(term, 0) + 1
    return {"signals": [{"kind": s.kind, "learners": ", ".join(map(visible, s.learners)),
                         "time": s.time, "evidence": visible(s.said(addresses))}
                        for s in found.signals],
            "spread": found.spread.words(), "rules": signals.RULES,
            "decoys": sorted(decoys.items(), key=lambda kv: kv[1]),
            "terms": sorted(terms.items()), "problem": course().traces.problem}


def pictures(view, result, downloaded, found=None):
    """[(heading, svg or None, words)] of the class, for its page, the
    signals marked on its progress."""
    shown = auth.with_offset
    firsts = [min(h.time for h, _, _ in o.handins) for o in result.outcomes.values()
              if o.handins]
    # The set as it is now: a learner taken out is drawn no more.
    series = {"downloaded": [stored(t) for i, t in downloaded.items()
                             if i in view.key.messages],
              "tried": firsts,
              "solved": [o.solved for o in result.outcomes.values() if o.solved]}
    now = datetime.now(timezone.utc)
    handins = [h for o in result.outcomes.values() for h, _, _ in o.handins]
    return [
        ("The class over time",) + picture.progress(
            series, len(view.key.messages), view.course.deadline, now, shown,
            [(s.time, s.kind) for s in found.signals if s.time] if found else ()),
        ("Hand-ins per hour",) + picture.per_hour([h.time for h in handins], now, shown),
        ("Who handed in whose message",) + picture.copies(
            [(visible(c.submitter), visible(c.owner), c.close) for c in result.copies]),
    ]


# --- routes ---

@bp.post("/sign-in")
def sign_in():
    """303 to `/instructor`, with the instructor's token or a staff
    member's own.

    Fields: `token`, `csrf`."""
    token, state = field("token").strip(), course().state
    kept, generation = state.token()
    who = INSTRUCTOR
    if not hmac.compare_digest(token.encode(), kept):
        member = state.staff_matches(token)
        if member is None:
            return wrong_secret("That is not the instructor token, nor a staff member's.")
        who, generation = Who(staff=member[0], role=member[1]), member[2]
    auth.rotate(who, generation)
    state.event("%s signed in from %s" % (
        "instructor" if who == INSTRUCTOR else "%s (%s)" % (who.staff, who.role),
        auth.client()))
    return redirect(url_for("instructor.home"), 303)


@bp.get("")
def home():
    """The class, a numbered page of 50 learners of the filter, the alerts,
    extensions, re-issuing.

    Fields: `show` (`all`, `not-downloaded`, `no-hand-in`, `solved`,
    `late`, `flagged`), `page`."""
    if not auth.staff():
        return sign_in_page(403 if g.who else 200)
    show, number = paging()
    return page(show=show, number=number)


@bp.post("/find")
@allowed("see")
def find():
    """The page, with the learners any of whose ids (email, login, number)
    the text finds.

    Fields: `find`, `csrf` (and `show`, `page`)."""
    show, number = paging()
    return page(show=show, number=number, find=field("find"))


def chosen():
    """The learner the form's `id` names; for an id no learner has, the
    page saying so (400), the form's words kept as typed."""
    typed = field("id")
    found = g.view.finder.find(typed)
    if found is None:
        abort(page(400, notice="No learner has the id “%s”: give one of their ids "
                               "(id, email, login or number) as the course's roster has it."
                               % typed.strip()))
    return found


@bp.post("/extension")
@allowed("extend")
def extension():
    """The page; 400, in the course record's words, for a time that is not
    one instant or lies outside 1970 to 2200.

    Fields: `id` (any of the learner's ids), `deadline` (ISO 8601 by the
    deadline rule; empty: none), `csrf`."""
    ident, text = chosen(), field("deadline").strip()
    state, shown = course().state, auth.breakable(ident)
    if not text:
        state.set_extension(ident, None)
        audit(g.who, "extension of %s ended: the course's deadline again" % ident)
        return page(notice=Markup("%s has the course's deadline again.") % shown)
    try:
        moment = g.view.course.deadline_of(text, "deadline")
    except Refused as e:            # not ISO 8601, not one instant, or far off
        return page(400, notice=str(e))
    seen = policy.message_shown(g.view, state, ident)
    state.set_extension(ident, moment.isoformat())
    audit(g.who, "extension of %s to %s" % (ident, moment.isoformat()))
    return page(notice=Markup("%s's deadline is now %s.%s") % (
        shown, g.view.course.shown(moment), " Their page has shown them their message "
        "with the walkthrough: a hand-in of it now proves nothing." if seen else ""))


@bp.post("/late")
@allowed("policy")
def late():
    """The page, with the late policy set on the server (empty: course.json's
    again); 400, in the course record's words, for a policy it cannot read.

    Fields: `late`, `csrf`."""
    text, state = field("late").strip(), course().state
    if not text:
        state.set_late_policy(None, g.who)
        policy.recorded(state, g.who, "set the late policy back to the course's")
        return page(notice="The late policy is the course's again.")
    try:
        late_policy = g.view.course.policy_of(text, "late policy")
    except Refused as e:
        return page(400, notice=str(e))
    state.set_late_policy(late_policy.text(), g.who)
    policy.recorded(state, g.who, "set the late policy: %s" % late_policy.text())
    return page(notice="The late policy is now: %s." % late_policy.words(
        g.view.course.shown))


@bp.post("/decision")
@allowed("decide")
def decision():
    """The page, with a decision on a learner's grade kept on record (none:
    the rule's again); 400 for one it cannot read.

    Fields: `id`, `decision` (`credit`, `no credit`, `percent`; empty:
    none), `percent`, `reason` (needed with a percent), `csrf`."""
    ident, kind, state = chosen(), field("decision").strip(), course().state
    shown = auth.breakable(ident)
    if not kind:
        state.set_decision(ident, None)
        policy.recorded(state, g.who, "withdrew the decision on %s" % ident)
        return page(notice=Markup("%s is graded by the rule again.") % shown)
    try:
        # The reason as decisions.csv reads back (a leading ' before a
        # formula's start is one the export would add), for tools/grade to agree.
        made = latepolicy.decision(kind, field("percent"),
                                   table.restored(table.neutral(field("reason").strip())))
    except ValueError as e:
        return page(400, notice=str(e))
    alerts = policy.alerted(g.view, g.view.graded(state, course().traces), ident)
    state.set_decision(ident, made, alerts, g.who)
    policy.recorded(state, g.who, "decided on %s: %s" % (ident, policy.decision_text(made)))
    return page(notice=Markup("%s: %s.") % (shown, policy.decision_text(made)))


@bp.post("/lift")
@allowed("lift")
def lift():
    """The page: the learner's bounds of hand-ins counted afresh.

    Fields: `id` (any of the learner's ids, in any case), `csrf`."""
    ident = chosen()
    course().state.lift(ident)
    audit(g.who, "lifted the bounds of hand-ins of %s" % ident)
    return page(notice=Markup("%s may hand in again: %d more in 24 hours, %d more in all.")
                % (auth.breakable(ident), current_app.config["HANDINS_PER_DAY"],
                   current_app.config["HANDINS_IN_ALL"]))


@bp.post("/reissue")
@instructor_required
def reissue():
    """The page, with the command that makes the learner a new pair.

    Fields: `id`, `csrf`."""
    ident = chosen()
    command = "tools/handouts --reissue %s --key COURSE.KEY --out %s" % (
        shlex.quote(ident), shlex.quote(os.path.abspath(current_app.config["SET"])))
    audit(g.who, "asked for the command of a new pair for %s" % ident)
    return page(command=command, command_for=ident)


@bp.post("/decoy")
@allowed("decoys")
def decoy():
    """The page, with a new decoy: a message of a learner's shape that is
    no learner's, kept with where it is given; its hand-in is a signal.

    Fields: `note` (where it is given), `csrf`."""
    note = " ".join(field("note").split())
    try:
        text = traces.new_decoy(current_app.config["SET"], note, db.now())
    except Refused as e:
        return page(400, notice=str(e))
    audit(g.who, "issued a decoy, given %s" % note)
    return page(notice=Markup("A decoy to hand out %s: <code id=\"decoy\">%s</code>. "
                              "A hand-in of it names the learner.") % (note, text))


@bp.get("/hand-ins.csv")
@allowed("export")
def export_handins():
    """Every hand-in: `id`, `time` (ISO 8601 UTC), `answer`, `correct`,
    `note`; `tools/grade SET/answers.csv hand-ins.csv --time-column time`
    takes it."""
    state = course().state
    state.event("exported hand-ins.csv")
    return exports.download(exports.HANDINS_HEADER, exports.handins_rows(state),
                            "hand-ins.csv")


@bp.get("/grades.csv")
@allowed("export")
def export_grades():
    """The grades, as `tools/grade` writes them."""
    state = course().state
    result = g.view.graded(state, course().traces)
    state.event("exported grades.csv")
    return exports.download(grading.GRADES_HEADER, exports.grades_rows(result),
                            "grades.csv")


@bp.get("/extensions.csv")
@allowed("export")
def export_extensions():
    """The extensions set on the server, of the set's learners: `id`,
    `deadline`; `tools/grade --extensions` takes it."""
    state = course().state
    state.event("exported extensions.csv")
    return exports.download(exports.EXTENSIONS_HEADER,
                            exports.extensions_rows(state, g.view.key.messages),
                            "extensions.csv")


@bp.get("/decisions.csv")
@allowed("export")
def export_decisions():
    """The decisions on the set's learners' grades, as `tools/grade` takes
    them."""
    state = course().state
    state.event("exported decisions.csv")
    return exports.download(policy.DECISIONS_HEADER,
                            policy.decisions_rows(state, g.view.key.messages),
                            "decisions.csv")


@bp.get("/signals.csv")
@allowed("export")
def export_signals():
    """The signals of sharing, one row a learner a signal names: `signal`
    (its number), `kind`, `learner`, `time`, `evidence`; as `tools/grade
    ... --activity activity.csv --signals FILE` writes them."""
    state = course().state
    found = evidence.findings(g.view, state, course().traces)
    state.event("exported signals.csv")
    return exports.download(signals.HEADER, exports.signals_rows(
        found, roles.may(g.who, "addresses")), "signals.csv")


@bp.get("/activity.csv")
@instructor_required
def export_activity():
    """What the signals are found in: `what` (download, sign-in, hand-in),
    `id`, `time` (ISO 8601 UTC), `address`, `answer`; first downloads
    only."""
    state = course().state
    state.event("exported activity.csv")
    return exports.download(signals.ACTIVITY_HEADER, evidence.activity_rows(state),
                            "activity.csv")


@bp.post("/grades")
@allowed("export")
def export_gradebook():
    """The export with the assignment filled, as `tools/grade --gradebook`
    writes it.

    Fields: `export` (a platform's file, at most `MAX_EXPORT`),
    `assignment`, `points`, `overwrite`, `id_column`, `csrf`."""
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
            table.check(name, data)     # the readers' bounds, before anything parses it
            result = g.view.graded(state, course().traces)
            counts = gradebooks.write_gradebook(
                export, assignment, result.scores, points,
                request.form.get("overwrite") == "1", out,
                g.view.course.platform, g.view.key.learners,
                field("id_column").strip() or None)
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
