"""Who is asking: the session of the cookie (or the identity a trusted proxy
passes), the CSRF check of every POST, the access decorators of the routes,
and what every response carries (its headers, a new cookie).

Work before the requester is known stays small: a body is bounded by
SMALL_FORM until a session says who is asking; a signed-in learner's or
instructor's forms by MAX_FORM; only the signed-in instructor's multipart
upload of a gradebook by MAX_CONTENT_LENGTH.  A body over its bound is
refused (413) by its length alone, never read."""

import functools
import hmac
import re
import secrets

from flask import abort, current_app, g, make_response, render_template, request
from markupsafe import Markup, escape

from ..platforms import rosters
from ..sets.courserecord import offset_name
from ..tables.table import visible
from . import roles
from .state import SESSION_CHARS, Who

HEADERS = {
    "Content-Security-Policy": "default-src 'none'; style-src 'self'; img-src 'self'; "
                               "form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cache-Control": "no-store",
}
SESSION = re.compile(r"[A-Za-z0-9_-]{%d,%d}" % SESSION_CHARS)
BREAKS = re.compile(r"([@._/-])")       # where an id or a path may wrap
BIG_FORMS = {"/instructor/grades"}      # the one multipart upload, the exporting staff's


def course():
    """The set's server: state, current (the set), failures, buckets."""
    return current_app.extensions["starchart"]


def client():
    return request.environ["starchart.client"]


def cookie_name():
    """The session's cookie, named for the sub-path it serves (two courses
    of one host never send each other's); over HTTPS __Host- (Secure,
    Path=/, no Domain: no neighbouring host can set it)."""
    name = current_app.config["COOKIE"] + request.script_root.replace("/", "-")
    return "__Host-" + name if request.scheme == "https" else name


def identify():
    """Before every request: the set as it is now, the session and who it
    is (a trusted header's identity its own session), the bound of a body
    by who is asking, and the CSRF token of a POST."""
    c = course()
    g.view = c.current.get()
    g.sid, g.who, g.new_sid = "-" * 20, None, None
    sids = request.cookies.getlist(cookie_name())
    if len(sids) > 1:
        return message("Cookies refused", "This request came with two session cookies; "
                       "clear this site's cookies and sign in again.", 400)
    sid = sids[0] if sids else ""
    if not SESSION.fullmatch(sid):
        sid = g.new_sid = secrets.token_urlsafe(32)
    g.sid = sid
    who = None if g.new_sid else c.state.session(sid)
    header_id = request.environ["starchart.id"]
    found = g.view.finder.find(header_id) \
        if header_id and len(header_id) <= current_app.config["FIELDS"]["id"] else None
    if found and who != Who(found):     # another identity's session ends
        g.sid = g.new_sid = c.state.start_session(
            Who(found), current_app.config["SESSION_HOURS"], current_app.config["SESSIONS_EACH"],
            ending=sid if who else None)
        c.state.record_signin(found, client())
        who = Who(found)
    if who and who.learner is not None and who.learner not in g.view.key.messages:
        who = None              # taken out of the set since
    g.who = who
    if request.method == "POST":
        if request.content_length is None or request.content_length > body_bound():
            abort(413)
        given = request.form.get("csrf", "")
        if not hmac.compare_digest(given.encode()[:200], csrf().encode()):
            return message("Form refused", "This form is out of date or did not come "
                           "from this site; reload the page and try again.", 403)
    return None


def body_bound():
    """The most bytes of this request's body, by who is asking."""
    return bound_of(current_app.config, g.who, request.path, request.mimetype)


def bound_of(config, who, path, mimetype):
    """The most bytes of a body for `who` (None: not signed in) to `path`
    (the WSGI server asks it too, before it reads a byte of the body)."""
    if who is None:
        return config["SMALL_FORM"]
    if roles.may(who, "export") and path in BIG_FORMS and mimetype == "multipart/form-data":
        return config["MAX_CONTENT_LENGTH"]
    return config["MAX_FORM"]


def anonymous():
    """For an error page before identify() ran."""
    g.view, g.sid, g.who, g.new_sid = course().current.get(), "-" * 20, None, None


def csrf():
    """The CSRF token of this session and of who it was issued for."""
    return course().state.digest("csrf", "%s\0%s" % (g.sid, g.who or ""))


def learner():
    """The id of the signed-in learner, or None."""
    return g.who.learner if g.who else None


def staff():
    """Whether a member of the staff is asking, in any role (the
    instructor of the token too)."""
    return roles.staff(g.who)


def secure(response):
    for k, v in HEADERS.items():
        response.headers.setdefault(k, v)
    if getattr(g, "new_sid", None):
        https = request.scheme == "https"
        response.set_cookie(cookie_name(), g.new_sid, httponly=True,
                            samesite="Lax", secure=https,
                            path="/" if https else request.script_root or "/",
                            max_age=current_app.config["SESSION_HOURS"] * 3600)
    return response


def rotate(who, generation=None):
    """A new session for `who` (a Who; None: signed out) under a new cookie,
    a learner's with the generation of the code they signed in with."""
    state = course().state
    if who:
        g.new_sid = state.start_session(who, current_app.config["SESSION_HOURS"],
                                        current_app.config["SESSIONS_EACH"], generation,
                                        ending=g.sid)
        if who.learner is not None:
            state.record_signin(who.learner, client())
    else:
        state.end_session(g.sid)
        g.new_sid = secrets.token_urlsafe(32)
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


def allowed(what):
    """The route of staff whose role may do `what` (roles.ROLES)."""
    def decorator(view):
        @functools.wraps(view)
        def wrapped(**kw):
            if not roles.may(g.who, what):
                abort(403)
            return view(**kw)
        return wrapped
    return decorator


def instructor_required(view):
    """The route of the instructor's role alone (the token's, or a staff
    member's in that role)."""
    @functools.wraps(view)
    def wrapped(**kw):
        if not (g.who and g.who.role == "instructor"):
            abort(403)
        return view(**kw)
    return wrapped


# --- pages ---
def when(moment, named=False):
    """A time in the course's zone with the offset it has at that moment
    (a December time of a summer deadline's zone has its winter offset),
    the zone's name too when `named`."""
    if moment is None:
        return ""
    text = g.view.course.shown(moment) if named else with_offset(moment)
    return Markup('<time datetime="%s">%s</time>') % (moment.isoformat(), text)


def with_offset(moment):
    """`2026-12-15 12:00 UTC-08:00`: in the course's zone, its offset then."""
    course_ = g.view.course
    return "%s %s" % (course_.shown(moment, named=False),
                      offset_name(moment.astimezone(course_.zone)))


def breakable(text):
    """An id (or a path) that wraps only after its natural breaks (@ . _ -
    /), never inside a word; its format characters shown as <U+...>."""
    return Markup("<wbr>").join(escape(part) for part in BREAKS.sub(r"\1\0", visible(
        str(text))).split("\0"))



def common():
    """What every page is given: the course, the CSRF token, the zone's name
    (each time carries its own offset), the bounds of the forms' fields."""
    if not hasattr(g, "view"):
        return {}
    course_ = g.view.course
    return {"course_title": course_.title(), "csrf": csrf(), "course": course_,
            "zone": course_.timezone, "fields": current_app.config["FIELDS"],
            "who": g.who, "may": lambda what: roles.may(g.who, what),
            "most_export": "%d MB" % (current_app.config["MAX_EXPORT"] >> 20)}


def message(heading, text, status):
    return make_response(render_template("message.html", heading=heading, text=text),
                         status)


def sign_in_page(status=200, problem=None, typed_id=""):
    return make_response(render_template(
        "signin.html", problem=problem, typed_id=typed_id,
        id_words=rosters.id_words(g.view.course.id_column, g.view.course.platform)), status)


def wrong_secret(problem, typed=""):
    """The answer to a wrong code or token: 401, or 429 once this address
    has spent its bucket of failures.  Only failures are counted, and only
    by address: a right secret is never refused for anyone's wrong ones."""
    failures = course().failures
    if failures.take(client()):
        return sign_in_page(401, problem, typed)
    wait = int(failures.wait(client())) + 1
    response = sign_in_page(429, "Too many failed sign-ins from here: try again in "
                            "%d s." % wait, typed)
    response.headers["Retry-After"] = str(wait)
    return response
