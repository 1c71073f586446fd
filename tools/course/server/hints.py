"""Help for a stuck learner: the instructor's hints, in order, each with
its cost (a percent of full marks, or points of the full marks the
instructor states), offered on the learner's page with the cost shown
before it is taken; and the walkthrough, shown with the learner's own
message once it is released and their deadline has passed.

What the hints a learner took cost is one number, in percent of full
marks (state.hint_costs()): the grading takes it off the grade, on every
surface, and hints.csv carries it to tools/grade --hints."""

from decimal import Decimal, InvalidOperation

from flask import Blueprint, current_app, g, make_response, redirect, render_template, request, \
    url_for

from ..answers import clean
from .auth import allowed, course, field, learner_required, message
from . import exports, policy
from .audit import audit
from .state import Who

bp = Blueprint("hints", __name__)
UNITS = {"percent": "%", "points": " points"}
SHOWN = 500                     # learners who took hints, on the page (all in hints.csv)


def number(text):
    """A cost or full marks as typed: a Decimal above 0 with at most two
    decimals, or None."""
    try:
        value = Decimal(text.strip().replace(",", "."))
    except InvalidOperation:
        return None
    return value if value.is_finite() and 0 < value <= 10000 \
        and value == round(value, 2) else None


def percent(cost, unit, full):
    """What a cost makes in percent of full marks (`full` the points)."""
    cost = Decimal(str(cost))
    share = cost if unit == "percent" else cost * 100 / Decimal(str(full))
    return float(min(share, Decimal(100)).quantize(Decimal("0.01")))


def cost_text(cost, unit, full=None):
    shown = "%s%s" % (format(Decimal(str(cost)).normalize(), "f"), UNITS[unit])
    if unit == "points" and full:
        shown += " of %s" % format(Decimal(str(full)).normalize(), "f")
    return shown


def offered(state, ident, outcome, message, over):
    """What the learner's page shows of help: the hints they took, the next
    one with its cost (none once they handed in their message), and the
    walkthrough with their message when it is released and their time is
    `over` (policy.over: past their deadline, nothing more to earn)."""
    hints = state.hints()
    text, released, full = state.walkthrough()
    mine = {r[1]: r for r in state.taken(ident)}
    taken = [{"place": i, "text": t, "cost": cost_text(mine[n][3], mine[n][4], full)}
             for i, (n, t, _, _) in enumerate(hints, 1) if n in mine]
    nxt = next(({"n": n, "place": i, "cost": cost_text(c, u, full)}
                for i, (n, _, c, u) in enumerate(hints, 1) if n not in mine), None)
    shown = bool(released and text and over)    # their message on the page: no hint left
    return {"taken": taken, "next": None if found(outcome) or shown else nxt,
            "count": len(hints), "walkthrough": text if shown else None,
            "own_message": message if shown else None}


def found(outcome):
    """Whether the learner handed in their message, counted or not."""
    return any(verdict != "wrong" for _, verdict, _ in outcome.handins)


def page(status=200, **extra):
    state = course().state
    text, released, full = state.walkthrough()
    taken = {}
    for _, n, *_ in state.taken():
        taken[n] = taken.get(n, 0) + 1
    hints = [{"n": n, "place": i, "text": t, "cost": cost_text(c, u, full),
              "taken": taken.get(n, 0)} for i, (n, t, c, u) in enumerate(state.hints(), 1)]
    learners = list(exports.hints_rows(state))
    return make_response(render_template(
        "hints.html", hints=hints, walkthrough=text, released=released,
        learners=learners[:SHOWN], most_shown=SHOWN, took=len(learners),
        full=format(Decimal(str(full)).normalize(), "f") if full else "",
        units=UNITS, most=current_app.config["HINTS"], **extra), status)


@bp.get("/instructor/hints")
@allowed("hints")
def home():
    """The hints with their costs and how many took each, the walkthrough
    (the instructor's role alone)."""
    return page()


@bp.get("/instructor/hints.csv")
@allowed("export")
def export():
    """What each learner's hints cost, of the set's learners: `id`,
    `hints`, `percent` (of the points); `tools/grade --hints` takes it."""
    state = course().state
    state.event("exported hints.csv")
    return exports.download(exports.HINTS_HEADER,
                            exports.hints_rows(state, g.view.key.messages), "hints.csv")


@bp.post("/instructor/hints")
@allowed("hints")
def add():
    """The page with the hint added after the others; 400 for a cost that is
    not above 0 with at most two decimals, over 100 percent or over the
    full marks, or in points before full marks are set.

    Fields: `text`, `cost`, `unit` (`percent`, `points`), `csrf`."""
    state = course().state
    text, cost, unit = field("text").strip(), number(field("cost")), field("unit")
    full = state.walkthrough()[2]
    if not text or cost is None or unit not in UNITS:
        return page(400, notice="A hint needs its words and a cost above 0 (at most "
                    "two decimals), in percent or points.")
    if unit == "percent" and cost > 100 or unit == "points" and (not full or cost > full):
        return page(400, notice="A cost in percent is at most 100; one in points needs "
                    "the full marks below, and is at most them.")
    most = current_app.config["HINTS"]
    if len(state.hints()) >= most:
        return page(400, notice="There are %d hints, the most there are." % most)
    state.add_hint(text, float(cost), unit)
    audit(g.who, "hint %d added, costing %s" % (len(state.hints()), cost_text(cost, unit, full)))
    return page(notice="The hint is added.")


@bp.post("/instructor/hints/remove")
@allowed("hints")
def remove():
    """The page with the hint gone; 400 for one a learner took.

    Fields: `hint` (its number, from 1), `csrf`."""
    state = course().state
    place = field("hint")
    hints = state.hints()
    if not (place.isascii() and place.isdigit()) or not 1 <= int(place) <= len(hints):
        return page(400, notice="No hint of that number.")
    if not state.remove_hint(hints[int(place) - 1][0]):
        return page(400, notice="A learner took that hint: it stays, as it was.")
    audit(g.who, "hint %s removed" % place)
    return page(notice="Hint %s is removed." % place)


@bp.post("/instructor/walkthrough")
@allowed("hints")
def walkthrough():
    """The page with the walkthrough kept, released or not.

    Fields: `text`, `points` (full marks, for costs in points), `released`
    (`1`), `csrf`."""
    state = course().state
    text, typed = field("text").strip(), field("points").strip()
    released = request.form.get("released") == "1"
    full = number(typed) if typed else None
    if typed and full is None:
        return page(400, notice="Full marks are a number above 0.")
    old = state.walkthrough()
    if full is None and any(u == "points" for *_, u in state.hints()):
        full = old[2]           # costs in points stay on the marks they were set on
    state.set_walkthrough(text, released, float(full) if full else None)
    audit(g.who, "walkthrough %s%s%s" % (
        "changed" if text != old[0] else "kept",
        "; released" if released and not old[1] else "; withheld" if old[1] and not released
        else "", "; full marks %s" % typed if typed and full != old[2] else ""))
    return page(notice="The walkthrough is kept%s." % (
        ", released: learners past their deadline see it once a late hand-in earns them nothing" if released else
        ", not released"))


@bp.post("/hint")
@learner_required
def take(ident):
    """303 to `/#help` with the hint taken and its cost on record; 409 for
    one taken already or not the next, or once the learner handed in their
    message or their page shows it with the walkthrough.

    Fields: `hint`, `csrf`."""
    n = field("hint")
    state = course().state
    full = state.walkthrough()[2]
    mine = g.view.key.messages[ident]
    if any(clean(h[3]) == mine for h in state.handins(ident)):
        return message("Hint not taken", "You have handed in your message: there "
                       "is no hint left to take.", 409)
    if policy.message_shown(g.view, state, ident):
        return message("Hint not taken", "Your page shows you your message with the "
                       "walkthrough: there is no hint left to take.", 409)
    hint = state.take_hint(ident, int(n) if n.isascii() and n.isdigit() else -1,
                           lambda cost, unit: percent(cost, unit, full or 1))
    if hint is None:
        return message("Hint not taken", "That hint is taken already, or another comes "
                       "before it: reload your page.", 409)
    place = [h[0] for h in state.hints()].index(hint[0]) + 1
    audit(Who(ident), "took hint %d, costing %s" % (place, cost_text(hint[2], hint[3], full)))
    return redirect(url_for("learner.home") + "#help", 303)
