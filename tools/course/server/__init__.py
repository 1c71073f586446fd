"""The course server's web application (Flask): learners sign in, fetch their
own pair and hand in; the instructor watches and exports grades by the
grader's own rule.  The pages need no JavaScript; every form carries a CSRF
token; nothing of a learner goes into a URL or a log line.  The routes
are the blueprints' (learner.py, the learners'; instructor.py, the
instructor's; staff.py, the staff's sign-ins and the audit log, each
route open to the roles roles.py names; hints.py, the hints and the
walkthrough), each view's docstring saying what it answers:
docs/interface.md's table of them is made from url_map (make reference).

auth.py holds who is asking (sessions, the CSRF check, the access
decorators); state.py the database, beside schema.sql; setview.py the set;
exports.py the CSV files; codelist.py the sign-in codes' list and the
watcher of the set; picture.py the class's charts.  Every bound, size and
lifetime is a setting (BOUNDS, then SETTINGS, in app.config), and the
pages take them from there."""

import errno
import logging
import re
import sqlite3
import traceback
from pathlib import Path
from types import SimpleNamespace

from flask import Flask, current_app, g, make_response, request

from ..sets.courserecord import stored
from . import audit, auth, codelist, evidence, hints, instructor, learner, receipts, setview, \
    staff, throttle
from .auth import HEADERS

COURSE = Path(__file__).resolve().parent.parent     # the tools' package, named in a failure
UNSTORED_RETRY = 60                 # s a page that could not store asks to wait

# Every bound, size and lifetime of the server, with what it bounds (each
# {} of the words is the value, or one of its parts): the application's
# settings, in app.config, from which the pages' maxlength attributes and
# docs/interface.md's table (make reference) come too.
BOUNDS = {
    "SMALL_FORM": (4 << 10, "{}: a body before a session says who is asking"),
    "MAX_FORM": (16 << 10, "{}: a signed-in form (but the gradebook's)"),
    "MAX_EXPORT": (8 << 20, "{}: the signed-in instructor's gradebook upload, also checked by "
                            "the readers' bounds before it is parsed"),
    "MAX_HEAD": (32 << 10, "{}: a request's line and headers"),
    "MAX_BODY": (9 << 20, "{}: a request's body as a worker reads it, whoever asks (the "
                          "bounds by who asks are below it)"),
    "MAX_CONTENT_LENGTH": ((8 << 20) + (64 << 10), "{}: any request's body (Flask's own)"),
    # A multipart field that is not a file is bounded by the body's bound
    # alone, as with Flask 2.2 (Debian 12): Flask 3.1 (Debian 13) would
    # refuse one over 500 kB by default, before the route could answer.
    "MAX_FORM_MEMORY_SIZE": ((8 << 20) + (64 << 10), "{}: a form's field that is not a file "
                                                     "(Flask's own)"),
    "FIELDS": ({"id": 300, "find": 300, "code": 100, "message": 1000, "token": 200,
                "deadline": 50, "assignment": 300, "points": 20, "late": 2000, "decision": 20,
                "percent": 20, "reason": 500, "id_column": 300,
                "name": 60, "role": 20, "text": 4000, "cost": 20, "unit": 10, "hint": 20,
                "note": 300},
               "characters of each field: {} (a hand-in's answer is kept shorter, "
               "state.MOST_ANSWER)"),
    "MAX_ZIP": (64 << 20, "{}: a learner's zip served, read whole to be checked against "
                          "MANIFEST"),
    "HINTS": (20, "{} hints of the instructor's at most"),
    "SESSION_HOURS": (12, "{} hours: a session's life"),
    "SESSIONS_EACH": (8, "{} live sessions of one learner: a new one ends the oldest"),
    "DOWNLOADS": ((10, 6.0), "one learner's downloads: {} at once, then one every {} s"),
    "HANDIN_RATE": ((10, 6.0), "one learner's hand-ins: {} at once, then one every {} s"),
    "HANDINS_PER_DAY": (100, "{} hand-ins of one learner in 24 hours"),
    "HANDINS_IN_ALL": (200, "{} hand-ins of one learner in all, until the instructor lifts "
                            "the bound"),
    "SIGN_IN_FAILS": ((60, 0.5), "failed sign-ins of one address: {} at once, then one every "
                                 "{} s"),
    "NETWORK_FAILS": ((240, 0.125), "failed sign-ins of one network (an IPv4 /24, an IPv6 "
                                    "/64): {} at once, then one every {} s"),
    "CONNECTIONS": (4000, "{} connections of one worker (fewer when its descriptors are)"),
    "CONNECTIONS_EACH": (128, "{} connections of one address in one worker"),
    "UNFINISHED_EACH": (32, "{} requests of one address being received at once"),
    "IDLE_TIME": (30.0, "{} s a connection may wait for its next request"),
    "HEAD_TIME": (10.0, "{} s from a request's first byte to its head's end"),
    "BODY_TIME": ((10.0, 64 << 10), "then {} s for its body, and one more for each {}"),
}
SETTINGS = {"COOKIE": "starchart", **{name: value for name, (value, _) in BOUNDS.items()}}


class Proxied:
    """WSGI middleware: the forwarded headers of the one trusted peer (the
    client's address, the scheme, a sub-path's prefix, the learner's id
    from --trust-header) believed; from anyone else, dropped."""

    def __init__(self, app, proxy=None, unix=False, trust_header=None, most_id=300):
        self.app, self.proxy, self.unix, self.most_id = app, proxy, unix, most_id
        self.header = "HTTP_" + trust_header.upper().replace("-", "_") \
            if trust_header else None

    def __call__(self, environ, start_response):
        trusted = self.unix or (self.proxy is not None
                                and environ.get("REMOTE_ADDR") == self.proxy)
        environ["starchart.client"] = environ.get("REMOTE_ADDR", "")
        environ["starchart.id"] = None
        if trusted:
            hops = [h.strip() for h in environ.get("HTTP_X_FORWARDED_FOR", "").split(",")]
            if hops[-1] and len(hops[-1]) <= 100:
                environ["starchart.client"] = hops[-1]
            proto = environ.get("HTTP_X_FORWARDED_PROTO", "").strip().lower()
            if proto in ("http", "https"):
                environ["wsgi.url_scheme"] = proto
            prefix = environ.get("HTTP_X_FORWARDED_PREFIX", "").strip().rstrip("/")
            if re.fullmatch(r"(/[A-Za-z0-9._~-]+){1,8}", prefix):
                environ["SCRIPT_NAME"] = prefix
            if self.header and environ.get(self.header, "").strip():
                environ["starchart.id"] = environ[self.header][:self.most_id + 1]
        return self.app(environ, start_response)


def create_app(set_dir, state, proxy=None, unix=False, trust_header=None, **settings):
    """The application of one set, served with its server state."""
    here = Path(__file__).resolve().parent
    app = Flask(__name__, root_path=str(here), static_folder=None)
    app.config.update(SETTINGS, SET=str(set_dir), **settings)
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    app.extensions["starchart"] = c = SimpleNamespace(
        state=state, current=setview.Current(set_dir, lambda view, old: new_set(c, view, old)),
        failures=throttle.failures(state, app.config["SIGN_IN_FAILS"],
                                   app.config["NETWORK_FAILS"]),
        buckets=throttle.handins(state, *app.config["HANDIN_RATE"]),
        downloads=throttle.downloads(state, *app.config["DOWNLOADS"]), downloaded=set(),
        traces=evidence.Traces(set_dir), receipt_key=receipts.key(state.dir, make=True),
        style=(here / "style.css").read_bytes())
    app.before_request(auth.identify)
    app.after_request(auth.secure)
    app.context_processor(auth.common)
    app.add_template_filter(auth.when)
    app.add_template_filter(auth.breakable)
    app.add_template_filter(stored, "stored_time")
    add_routes(app)
    for code in (400, 403, 404, 405, 413):
        app.register_error_handler(code, refused)
    app.register_error_handler(Exception, failed)
    app.wsgi_app = Proxied(app.wsgi_app, proxy, unix, trust_header,
                           app.config["FIELDS"]["id"])
    return app


def add_routes(app):
    """Every route of the server, each view's docstring its answer (and
    its fields): docs/interface.md's table is made of them."""
    app.register_blueprint(learner.bp)
    app.register_blueprint(instructor.bp)
    app.register_blueprint(staff.bp)
    app.register_blueprint(hints.bp)
    app.add_url_rule("/style.css", "stylesheet", stylesheet)


def new_set(c, view, old):
    """The set was read again: first codes for the learners it gained, its
    new pairs on the audit log."""
    codelist.late(c, view)
    audit.new_pairs(c.state, view, old)


def stylesheet():
    """The one stylesheet (no path of a request ever names a file)."""
    response = make_response(current_app.extensions["starchart"].style)
    response.headers["Content-Type"] = "text/css; charset=utf-8"
    response.headers["Cache-Control"] = "max-age=3600"
    return response


# --- failures: a page, never a traceback ---

def refused(e):
    if not hasattr(g, "view"):
        auth.anonymous()
    return auth.message(e.name, e.description.split(".")[0] + ".", e.code)


def failed(e):
    """A failure's one line of the log, each said (never once across the
    workers: that would write limits.db, which may be on the disk that
    failed), and a page: 503 when the disk could not store, else 500."""
    if hasattr(e, "code") and isinstance(getattr(e, "code"), int):
        return e
    current_app.logger.error("%s %s failed: %s", request.method, request.path, failure(e),
                             extra={"each": True})
    if unstored(e):
        try:
            if not hasattr(g, "view"):
                auth.anonymous()
            response = auth.message("Cannot store", "The course cannot store hand-ins "
                                    "now; try again in a few minutes.", 503)
        except Exception:       # the page itself: the words alone
            response = make_response("The course cannot store hand-ins now; try again "
                                     "in a few minutes.\n", 503, {
                                         "Content-Type": "text/plain; charset=utf-8"})
        response.headers["Retry-After"] = str(UNSTORED_RETRY)
        return response
    return "The server failed on this request; try again.\n", 500, {
        "Content-Type": "text/plain; charset=utf-8", **HEADERS}


def unstored(e):
    """Whether `e` says the disk could not store: full, over quota, or
    failing to write (as SQLite or the system says)."""
    if isinstance(e, sqlite3.Error):
        return (getattr(e, "sqlite_errorcode", 0) & 0xff) in (sqlite3.SQLITE_FULL,
                                                               sqlite3.SQLITE_IOERR)
    return isinstance(e, OSError) and e.errno in (errno.ENOSPC, errno.EDQUOT, errno.EIO)


def failure(e):
    """A failure as one line of the log: its type, what SQLite or the system
    says of it, and the line of these tools that raised it.  No other
    exception's own text: it may hold a learner's answer, id or code."""
    said = ""
    if isinstance(e, sqlite3.Error):
        name = getattr(e, "sqlite_errorname", None)     # Python 3.11 on
        said = "%s (%s)" % (e, name) if name else str(e)
    elif isinstance(e, OSError):
        said = e.strerror or ""
    line = type(e).__name__ + (": " + " ".join(said.split())[:200] if said else "")
    ours = [f for f in traceback.extract_tb(e.__traceback__)
            if Path(f.filename).resolve().is_relative_to(COURSE)]
    if ours:
        line += " at %s:%d" % (Path(ours[-1].filename).resolve().relative_to(COURSE),
                               ours[-1].lineno)
    return line
