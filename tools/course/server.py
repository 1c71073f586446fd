"""The course server's web application (Flask): learners sign in, fetch their
own pair and hand in; the instructor watches and exports grades through
the grader's own code.  The pages need no JavaScript; every form carries a
CSRF token; nothing of a learner goes into a URL or a log line.

    GET  /style.css             the one stylesheet (no path of a request is a file's)
    GET  /                      sign-in form (id, code, csrf), or the learner's page
    POST /sign-in               id, code, csrf
    GET  /handout               the learner's zip, as its zip name
    POST /hand-in               message, csrf: `correct`, `not correct` or
                                `already solved`, in id="result" data-result=
                                correct | wrong | solved
    POST /sign-out              csrf
    POST /instructor/sign-in    token, csrf
    GET  /instructor            the class, the alerts, extensions, re-issuing
    GET  /instructor/hand-ins.csv   every hand-in: id,time,answer,correct,note
    GET  /instructor/grades.csv     the grades, as tools/grade writes them
    POST /instructor/grades     export (a platform's file, at most 8 MB),
                                assignment, points, overwrite, csrf
    POST /instructor/extension  id, deadline, csrf
    POST /instructor/reissue    id, csrf: the command that makes a new pair
"""

import hmac
import io
import logging
import os
import re
import secrets
import shlex
import tempfile
import unicodedata
from datetime import datetime, timezone
from pathlib import Path
from urllib.parse import quote

from flask import Flask, abort, g, make_response, redirect, render_template, request, url_for

from . import grading, platforms, records, serverstate, setview, table, throttle
from .table import Refused

COOKIE = "starchart"
MAX_FORM = 16 << 10             # bytes of any form but a gradebook's
MAX_EXPORT = 8 << 20
MAX = {"id": 300, "code": 100, "message": 1000, "token": 200, "deadline": 50,
       "assignment": 300, "points": 20}
HEADERS = {
    "Content-Security-Policy": "default-src 'none'; style-src 'self'; img-src 'self'; "
                               "form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cache-Control": "no-store",
}


class Proxied:
    """WSGI middleware: the forwarded headers of the one trusted peer (the
    client's address, the scheme, a sub-path's prefix, the learner's id
    from --trust-header) believed; from anyone else, dropped."""

    def __init__(self, app, proxy=None, unix=False, trust_header=None):
        self.app, self.proxy, self.unix = app, proxy, unix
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
                environ["starchart.id"] = environ[self.header][:MAX["id"] + 1]
        return self.app(environ, start_response)


MAX_CONTENT = MAX_EXPORT + (64 << 10)


def create_app(set_dir, state, proxy=None, unix=False, trust_header=None):
    here = Path(__file__).resolve().parent
    app = Flask("starchart-serve", root_path=str(here), static_folder=None)
    style = (here / "style.css").read_bytes()
    app.config.update(MAX_CONTENT_LENGTH=MAX_CONTENT)
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    current = setview.Current(set_dir)
    backoff, buckets = throttle.Backoff(), throttle.Buckets()

    # --- who is asking ---

    def client():
        return request.environ["starchart.client"]

    @app.before_request
    def identify():
        if request.method == "POST":
            size = request.content_length
            most = MAX_CONTENT if request.path == "/instructor/grades" else MAX_FORM
            if size is None or size > most:
                abort(413)
        g.view = current.get()
        sid = request.cookies.get(COOKIE, "")
        g.new_sid = None
        if not re.fullmatch(r"[A-Za-z0-9_-]{20,100}", sid):
            sid = g.new_sid = secrets.token_urlsafe(32)
        g.sid = sid
        g.who = None
        header_id = request.environ["starchart.id"]
        found = g.view.finder.find(header_id) \
            if header_id and len(header_id) <= MAX["id"] else None
        g.who = "learner:" + found if found else state.session(sid)
        if g.who and g.who.startswith("learner:") and \
                g.who[8:] not in g.view.key.messages:
            g.who = None            # taken out of the set since
        if request.method == "POST":
            given = request.form.get("csrf", "")
            if not hmac.compare_digest(given.encode()[:200], csrf().encode()):
                return page("Form refused", "This form is out of date or did not come "
                            "from this site; reload the page and try again.", 403)
        return None

    def csrf():
        return state.digest("csrf", g.sid)

    def learner():
        return g.who[8:] if g.who and g.who.startswith("learner:") else None

    @app.after_request
    def secure(response):
        for k, v in HEADERS.items():
            response.headers.setdefault(k, v)
        if getattr(g, "new_sid", None):
            https = request.scheme == "https"
            response.set_cookie(COOKIE, g.new_sid, httponly=True, samesite="Lax",
                                secure=https, path=request.script_root or "/",
                                max_age=serverstate.SESSION_HOURS * 3600)
        return response

    def rotate(who):
        """A new session for `who` (None: signed out) under a new cookie."""
        state.end_session(g.sid)
        g.new_sid = state.start_session(who) if who else \
            secrets.token_urlsafe(32)
        g.sid = g.new_sid

    def field(name):
        value = request.form.get(name, "")
        if len(value) > MAX[name]:
            abort(413)
        return value

    # --- pages ---

    def common():
        course = g.view.course
        return {"course_title": course.get("course") and course["course"].split("\n")[0][:80]
                or "starchart", "csrf": csrf(), "course": course}

    def page(heading, text, status):
        return make_response(render_template("message.html", heading=heading,
                                             text=text, **common()), status)

    def extensions():
        return records.extensions(state)

    def shown(moment):
        return moment.astimezone(timezone.utc).strftime("%Y-%m-%d %H:%M UTC") \
            if moment else ""

    def learner_page(ident, status=200, **extra):
        own = extensions()
        due = setview.due(g.view, own, ident)
        rows = state.query("SELECT time, answer, correct, late FROM handins WHERE id = ? "
                           "ORDER BY n", (ident,))
        handins = [{"time": t, "answer": a, "correct": c, "late": l} for t, a, c, l in rows]
        return make_response(render_template(
            "learner.html", ident=ident, deadline=due, deadline_text=shown(due),
            extended=ident in own, zip_name=g.view.zip_name(ident),
            handins=handins, **extra, **common()), status)

    def sign_in_page(status=200, problem=None, typed_id=""):
        return make_response(render_template("signin.html", problem=problem,
                                             typed_id=typed_id, **common()), status)

    @app.get("/")
    def home():
        if g.who == "instructor":
            return redirect(url_for("instructor"), 303)
        ident = learner()
        return learner_page(ident) if ident else sign_in_page()

    @app.post("/sign-in")
    def sign_in():
        typed, code = field("id"), field("code")
        found = g.view.finder.find(typed) if typed.strip() else None
        keys = [("address", client()), ("id", found or table.fold(typed))]
        wait = backoff.wait(keys)
        if wait > 0:
            response = sign_in_page(429, "Too many failed sign-ins: try again in %d s."
                                    % (int(wait) + 1), typed)
            response.headers["Retry-After"] = str(int(wait) + 1)
            return response
        if not state.code_matches(found, code):
            backoff.fail(keys)
            return sign_in_page(401, "That id and code do not match.", typed)
        backoff.succeed(keys[1:])
        rotate("learner:" + found)
        return redirect(url_for("home"), 303)

    @app.post("/sign-out")
    def sign_out():
        rotate(None)
        return redirect(url_for("home"), 303)

    @app.get("/handout")
    def handout():
        ident = learner()
        if not ident:
            return page("Not signed in", "Sign in first.", 403)
        try:
            data = g.view.handout(ident)
        except (OSError, Refused):
            g.view = current.get()
            try:
                data = g.view.handout(ident)
            except (OSError, Refused) as e:
                app.logger.error("a handout cannot be served: %s",
                                 type(e).__name__)
                return page("Not available", "Your files cannot be served right now; "
                            "tell your instructor.", 503)
        with state.transaction() as db:
            db.execute("INSERT INTO downloads VALUES (?, ?, 1) ON CONFLICT (id) DO "
                       "UPDATE SET count = count + 1", (ident, serverstate.now()))
        name = g.view.zip_name(ident)
        response = make_response(data)
        response.headers["Content-Type"] = "application/zip"
        ascii_name = name.encode("ascii", "replace").decode().replace("?", "_") \
            .replace('"', "_").replace("\\", "_")
        response.headers["Content-Disposition"] = (
            "attachment; filename=\"%s\"; filename*=UTF-8''%s"
            % (ascii_name, quote(name, safe="")))
        return response

    @app.post("/hand-in")
    def hand_in():
        ident = learner()
        if not ident:
            return page("Not signed in", "Sign in first.", 403)
        answer = grading.clean(field("message"))
        if not answer:
            return learner_page(ident, 400, problem="No message was given.")
        if not buckets.take(ident):
            response = learner_page(ident, 429, problem="Too many hand-ins at once: "
                                    "wait a few seconds and try again.")
            response.headers["Retry-After"] = str(int(throttle.EVERY))
            return response
        key = g.view.key
        right = answer == key.messages[ident]
        owner = key.owner.get(answer)
        owner = owner if owner not in (None, ident) else None
        moment = serverstate.now()
        due = setview.due(g.view, extensions(), ident)
        late = due is not None and datetime.fromisoformat(moment) > due
        with state.transaction() as db:
            solved = db.execute("SELECT 1 FROM handins WHERE id = ? AND correct = 1",
                                (ident,)).fetchone() is not None
            notes = ["late"] if late else []
            notes += ["after solved"] if solved else []
            notes += ["the message of %s" % owner] if owner else []
            db.execute("INSERT INTO handins (id, time, answer, correct, late, owner, "
                       "note) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       (ident, moment, answer, int(right), int(late), owner,
                        "; ".join(notes)))
        result = "solved" if solved else "correct" if right else "wrong"
        return learner_page(ident, result=result, late=late)

    # --- the instructor ---

    @app.post("/instructor/sign-in")
    def instructor_sign_in():
        token = field("token")
        keys = [("address", client()), ("id", "\0instructor")]
        wait = backoff.wait(keys)
        if wait > 0:
            response = sign_in_page(429, "Too many failed sign-ins: try again in %d s."
                                    % (int(wait) + 1))
            response.headers["Retry-After"] = str(int(wait) + 1)
            return response
        if not hmac.compare_digest(token.strip().encode(), state.token()):
            backoff.fail(keys)
            return sign_in_page(401, "That is not the instructor token.")
        backoff.succeed(keys[1:])
        rotate("instructor")
        state.event("instructor signed in from %s" % client())
        return redirect(url_for("instructor"), 303)

    def instructor_only():
        if g.who != "instructor":
            abort(403)

    def class_rows():
        view, ext = g.view, extensions()
        downloads = dict(state.query("SELECT id, first FROM downloads"))
        counts = {}
        for ident, t, correct, late in state.query(
                "SELECT id, time, correct, late FROM handins ORDER BY n"):
            c = counts.setdefault(ident, {"handins": 0, "solved": None, "late": 0})
            c["handins"] += 1
            c["late"] += late
            if correct and not c["solved"]:
                c["solved"] = t
        rows = []
        for ident in view.key.messages:
            c = counts.get(ident, {"handins": 0, "solved": None, "late": 0})
            rows.append({"id": ident, "first": downloads.get(ident), **c,
                         "deadline": shown(setview.due(view, ext, ident)) or "none",
                         "extended": ident in ext})
        alerts = [dict(zip(("submitter", "owner", "time", "downloaded"), a))
                  for a in records.alerts(state)]
        return rows, alerts

    def instructor_page(status=200, **extra):
        rows, alerts = class_rows()
        return make_response(render_template(
            "instructor.html", learners=rows, alerts=alerts,
            solved=sum(1 for r in rows if r["solved"]),
            deadline_text=shown(g.view.deadline), **extra, **common()), status)

    @app.get("/instructor")
    def instructor():
        if g.who != "instructor":
            return sign_in_page(403 if g.who else 200)
        return instructor_page()

    def chosen():
        found = g.view.finder.find(field("id"))
        if found is None:
            abort(400)
        return found

    @app.post("/instructor/extension")
    def extension():
        instructor_only()
        ident, text = chosen(), field("deadline").strip()
        if not text:
            with state.transaction() as db:
                db.execute("DELETE FROM extensions WHERE id = ?", (ident,))
            return instructor_page(notice="%s has the course's deadline again." % ident)
        try:
            moment = grading.when(text, grading.course_zone(g.view.course),
                                  end_of_day=True)
        except (ValueError, Refused):
            return instructor_page(400, notice="%r is not an ISO 8601 time." % text)
        with state.transaction() as db:
            db.execute("INSERT OR REPLACE INTO extensions VALUES (?, ?)",
                       (ident, moment.isoformat()))
        return instructor_page(notice="%s's deadline is now %s." % (ident, shown(moment)))

    @app.post("/instructor/reissue")
    def reissue():
        instructor_only()
        ident = chosen()
        command = "tools/handouts --reissue %s --key COURSE.KEY --out %s" % (
            shlex.quote(ident), shlex.quote(os.path.abspath(set_dir)))
        return instructor_page(command=command, command_for=ident)

    def csv_download(data, name):
        response = make_response(data)
        response.headers["Content-Type"] = "text/csv; charset=utf-8"
        response.headers["Content-Disposition"] = 'attachment; filename="%s"' % name
        return response

    @app.get("/instructor/hand-ins.csv")
    def export_handins():
        instructor_only()
        state.event("exported hand-ins.csv")
        return csv_download(table.csv_bytes(records.HANDINS_HEADER,
                                                  records.handins(state)), "hand-ins.csv")

    @app.get("/instructor/grades.csv")
    def export_grades():
        instructor_only()
        try:
            result = records.graded(state, g.view)
        except Refused as e:
            return page("Grades refused", str(e), 500)
        state.event("exported grades.csv")
        return csv_download(table.csv_bytes(grading.GRADES_HEADER,
                                            grading.grades_rows(result)), "grades.csv")

    @app.post("/instructor/grades")
    def export_gradebook():
        instructor_only()
        upload = request.files.get("export")
        assignment, points = field("assignment").strip(), field("points").strip() or None
        if upload is None or not assignment:
            return instructor_page(400, notice="Give a gradebook export and the "
                                   "assignment's column.")
        data = upload.stream.read(MAX_EXPORT + 1)
        if len(data) > MAX_EXPORT:
            abort(413)
        name = safe_name(upload.filename)
        with tempfile.TemporaryDirectory(prefix="starchart-serve-") as work:
            export = Path(work) / name
            export.write_bytes(data)
            out = io.BytesIO()
            try:
                result = records.graded(state, g.view)
                counts = platforms.write_gradebook(
                    export, assignment, result.scores, points,
                    request.form.get("overwrite") == "1", out,
                    g.view.course.get("platform"), g.view.key.learners)
            except Refused as e:
                return instructor_page(400, notice=str(e).replace(work + "/", ""))
        state.event("exported a gradebook (%s)" % ", ".join(
            "%d %s" % (v, k) for k, v in counts.items()))
        response = make_response(out.getvalue())
        response.headers["Content-Type"] = "text/csv"
        response.headers["Content-Disposition"] = 'attachment; filename="%s"' % name
        return response

    @app.get("/style.css")
    def stylesheet():
        response = make_response(style)
        response.headers["Content-Type"] = "text/css; charset=utf-8"
        response.headers["Cache-Control"] = "max-age=3600"
        return response

    # --- failures: a page, never a traceback ---

    @app.errorhandler(400)
    @app.errorhandler(403)
    @app.errorhandler(404)
    @app.errorhandler(405)
    @app.errorhandler(413)
    def refused(e):
        if not hasattr(g, "view"):
            g.view, g.sid, g.who, g.new_sid = current.get(), "-" * 20, None, None
        return page(e.name, e.description.split(".")[0] + ".", e.code)

    @app.errorhandler(Exception)
    def failed(e):
        if hasattr(e, "code") and isinstance(getattr(e, "code"), int):
            return e
        app.logger.error("%s %s failed: %s", request.method, request.path,
                         type(e).__name__)
        return "The server failed on this request; try again.\n", 500, {
            "Content-Type": "text/plain; charset=utf-8", **HEADERS}

    return Proxied(app, proxy, unix, trust_header)


def safe_name(name):
    name = unicodedata.normalize("NFC", os.path.basename(name or ""))
    name = re.sub(r"[^A-Za-z0-9._-]", "_", name).lstrip(".")
    return name[:100] or "gradebook.csv"
