"""Who is asking: the session of the cookie (or the identity a trusted proxy
passes), the CSRF check of every POST, the access decorators of the routes,
and what every response carries (its headers, a new cookie)."""

import functools
import hmac
import re
import secrets

from flask import abort, current_app, g, make_response, render_template, request

HEADERS = {
    "Content-Security-Policy": "default-src 'none'; style-src 'self'; img-src 'self'; "
                               "form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cache-Control": "no-store",
}
SESSION = re.compile(r"[A-Za-z0-9_-]{20,100}")
BIG_FORMS = {"/instructor/grades"}      # the one multipart upload


def course():
    """The set's server: state, current (the set), backoff, buckets."""
    return current_app.extensions["starchart"]


def client():
    return request.environ["starchart.client"]


def identify():
    """Before every request: the bounds of a body, the set as it is now, the
    session and who it is, and the CSRF token of a POST."""
    if request.method == "POST":
        size = request.content_length
        most = current_app.config["MAX_CONTENT_LENGTH"] if request.path in BIG_FORMS \
            else current_app.config["MAX_FORM"]
        if size is None or size > most:
            abort(413)
    c = course()
    g.view = c.current.get()
    sid = request.cookies.get(current_app.config["COOKIE"], "")
    g.new_sid = None
    if not SESSION.fullmatch(sid):
        sid = g.new_sid = secrets.token_urlsafe(32)
    g.sid = sid
    header_id = request.environ["starchart.id"]
    found = g.view.finder.find(header_id) \
        if header_id and len(header_id) <= current_app.config["FIELDS"]["id"] else None
    g.who = "learner:" + found if found else c.state.session(sid)
    if g.who and g.who.startswith("learner:") and g.who[8:] not in g.view.key.messages:
        g.who = None            # taken out of the set since
    if request.method == "POST":
        given = request.form.get("csrf", "")
        if not hmac.compare_digest(given.encode()[:200], csrf().encode()):
            return message("Form refused", "This form is out of date or did not come "
                           "from this site; reload the page and try again.", 403)
    return None


def anonymous():
    """For an error page before identify() ran."""
    g.view, g.sid, g.who, g.new_sid = course().current.get(), "-" * 20, None, None


def csrf():
    return course().state.digest("csrf", g.sid)


def learner():
    """The id of the signed-in learner, or None."""
    return g.who[8:] if g.who and g.who.startswith("learner:") else None


def secure(response):
    for k, v in HEADERS.items():
        response.headers.setdefault(k, v)
    if getattr(g, "new_sid", None):
        response.set_cookie(current_app.config["COOKIE"], g.new_sid, httponly=True,
                            samesite="Lax", secure=request.scheme == "https",
                            path=request.script_root or "/",
                            max_age=current_app.config["SESSION_HOURS"] * 3600)
    return response


def rotate(who):
    """A new session for `who` (None: signed out) under a new cookie."""
    state = course().state
    state.end_session(g.sid)
    g.new_sid = state.start_session(who) if who else secrets.token_urlsafe(32)
    g.sid = g.new_sid


def field(name):
    """A form field, refused (413) over its bound."""
    value = request.form.get(name, "")
    if len(value) > current_app.config["FIELDS"][name]:
        abort(413)
    return value


# --- the access rules ---

def learner_required(view):
    @functools.wraps(view)
    def wrapped(**kw):
        if not learner():
            return message("Not signed in", "Sign in first.", 403)
        return view(learner(), **kw)
    return wrapped


def instructor_required(view):
    @functools.wraps(view)
    def wrapped(**kw):
        if g.who != "instructor":
            abort(403)
        return view(**kw)
    return wrapped


# --- pages ---

def common():
    """What every page is given."""
    if not hasattr(g, "view"):
        return {}
    course_ = g.view.course
    return {"course_title": course_.title(), "csrf": csrf(), "course": course_,
            "zone": course_.zone_label()}


def message(heading, text, status):
    return make_response(render_template("message.html", heading=heading, text=text),
                         status)
