"""tools/serve: the course server started and stopped, and its commands for
the instructor (a new code or token, a backup and its restore, the archive,
the purge; a decoy, an earlier term's key, a receipt checked)."""

import dataclasses
import hashlib
import io
import ipaddress
import logging
import os
import signal
import sqlite3
import threading
import time
import zipfile
from pathlib import Path

from ..sets import courseset, traces

from .. import frontend, private
from ..errors import Refused
from ..grading import signals
from ..tables import table
from . import codelist, evidence, exports, policy, receipts, setview, state as serverstate, \
    throttle
from .audit import audit
from .codelist import codes, zips

USAGE = """serve SET [--listen HOST:PORT | --listen unix:PATH] [options]
       serve SET --new-code ID | --new-token | --backup FILE | --restore FILE
       serve SET --archive FILE | --purge
       serve SET --decoy NOTE | --earlier ANSWERS --earlier-term NAME | --receipt FILE"""
THREADS = 4                     # of each worker
MOST_WORKERS = 256
ONCE = 600.0                    # s: a line of the server said once by all workers


tool = frontend.Tool("serve", data_out=True)
say = tool.warn


def parser():
    p = frontend.Parser(
        prog="serve", usage=USAGE,
        description="Serve a set made by tools/handouts: learners sign in, fetch "
                    "their own pair and hand in; the instructor watches and exports "
                    "grades.  Every bound it holds requests to (hand-ins, failed "
                    "sign-ins, sessions, connections, sizes) is a setting of its "
                    "application, each with its value in docs/interface.md.",
        statuses=dict(done="done, or stopped by SIGTERM or SIGINT", failed="a failure",
                      refused="refused input", interrupted=None))
    p.add_argument("set", metavar="SET",
                   help="a set made by tools/handouts (the folder of its answers.csv); "
                        "the server keeps its own files in SET/server/")
    p.add_argument("--listen", metavar="HOST:PORT", default="127.0.0.1:8000",
                   help="where to listen (default 127.0.0.1:8000); unix:PATH for a "
                        "Unix socket (mode 0660) for a proxy on this host")
    p.add_argument("--proxy", metavar="ADDR",
                   help="the one peer whose forwarded headers are believed")
    p.add_argument("--trust-header", metavar="NAME",
                   help="the learner's id from this header, from the proxy only")
    p.add_argument("--workers", metavar="N", type=worker_count, default=None,
                   help="processes serving the set (default: one for each CPU "
                        "this server may use)")
    p.add_argument("--plain-http", action="store_true",
                   help="listen beyond loopback without a proxy, in the clear")
    p.add_argument("--new-code", metavar="ID", help="replace one learner's code")
    p.add_argument("--new-token", action="store_true",
                   help="replace the instructor token")
    p.add_argument("--backup", metavar="FILE",
                   help="a consistent copy of what the server keeps (its database, secret, "
                        "instructor token and codes.csv), one new file, mode 0600; while "
                        "it serves too")
    p.add_argument("--restore", metavar="FILE",
                   help="SET/server/ made again from a --backup copy: every hand-in, "
                        "session, code and the instructor's token as they were then "
                        "(the server stopped, SET/server/ holding none of them)")
    p.add_argument("--archive", metavar="FILE",
                   help="a zip of what the course must keep")
    p.add_argument("--purge", action="store_true",
                   help="remove the personal data (codes, sessions, addresses)")
    p.add_argument("--decoy", metavar="NOTE",
                   help="a decoy message on standard output, kept with NOTE (where "
                        "it is given): its hand-in is an alert naming the learner")
    p.add_argument("--earlier", metavar="ANSWERS",
                   help="an earlier term's answer key (its set, or answers.csv), "
                        "read only: its messages handed in name their owner")
    p.add_argument("--earlier-term", metavar="NAME", help="the term of --earlier")
    p.add_argument("--receipt", metavar="FILE",
                   help="check a learner's receipt: genuine or not, and on record")
    return p


def worker_count(text):
    """--workers N: a count of 1 to MOST_WORKERS."""
    if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= MOST_WORKERS:
        raise Refused("--workers %s: not a count of 1 to %d" % (text, MOST_WORKERS))
    return int(text)


def listen_of(text):
    """(host, port) or ("unix", path), Refused when it is neither."""
    if text.startswith("unix:"):
        if not text[5:]:
            raise Refused("--listen unix: needs a path")
        return "unix", text[5:]
    host, sep, port = text.rpartition(":")
    host = host.strip("[]")
    if not sep or not host or not (port.isascii() and port.isdigit()) \
            or int(port) > 65535:
        raise Refused("--listen %s: not HOST:PORT" % text)
    return host, int(port)


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False




class QueueSummary(logging.Filter):
    """waitress's warnings of requests waiting for a thread ("Task queue
    depth is N"), one line a minute at most: how many since the last such
    line, and the deepest."""

    def __init__(self, every=60.0, clock=time.monotonic):
        super().__init__()
        self.every, self.clock, self.lock = every, clock, threading.Lock()
        self.count, self.deepest, self.last = 0, 0, None

    def filter(self, record):
        depth = record.args[0] if isinstance(record.args, tuple) and record.args \
            and isinstance(record.args[0], int) else 0
        t = self.clock()
        with self.lock:
            self.count += 1
            self.deepest = max(self.deepest, depth)
            if self.last is not None and t - self.last < self.every:
                return False
            record.msg = "requests waited for a thread: %d time%s%s, the queue at " \
                         "most %d deep"
            record.args = (self.count, "" if self.count == 1 else "s",
                           "" if self.last is None else " in %d s" % (t - self.last),
                           self.deepest)
            self.count, self.deepest, self.last = 0, 0, t
        return True


class Once(logging.Filter):
    """The server's own lines said once in ONCE s by all its workers, not
    once by each (their buckets in the shared state); a line marked `each`
    (a request's failure) is said every time, writing nothing, and a line
    the shared state cannot count is said."""

    def __init__(self, state):
        super().__init__()
        self.said = throttle.Buckets(1, ONCE, store=state.limits, kind="said:")

    def filter(self, record):
        if getattr(record, "each", False):
            return True
        text = record.getMessage()
        try:
            return self.said.take(hashlib.sha256(text.encode()).hexdigest()[:32])
        except (sqlite3.Error, OSError):
            return True


def logs(every=60.0):
    """The server's own log lines and waitress's queue warnings (summarised)
    on standard error, one line each, in the tool's own voice."""
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("serve: %(message)s"))
    for name in ("course.server", "waitress.queue"):
        log = logging.getLogger(name)
        log.addHandler(handler)
        log.propagate = False
    logging.getLogger("waitress.queue").addFilter(QueueSummary(every))
    return handler


def listener(host, port, unix):
    """The listening socket the workers share, and its URL."""
    from . import workers
    try:
        if unix:
            return workers.listening_unix(port), "unix:%s" % port
        sock = workers.listening(host, port)
    except OSError as e:
        raise Refused("--listen %s: %s" % ("unix:%s" % port if unix else "%s:%s" % (
            host, port), e.strerror or e)) from None
    shown, bound = sock.getsockname()[:2]
    return sock, "http://%s:%s/" % ("[%s]" % shown if ":" in shown else shown, bound)


def start(args):
    out = Path(args.set)
    host, port = listen_of(args.listen)
    unix = host == "unix"
    if args.trust_header and not (args.proxy or unix):
        raise Refused("--trust-header needs --proxy (or a unix: socket): a header "
                      "is believed from the proxy alone")
    if args.proxy:
        try:
            ipaddress.ip_address(args.proxy)
        except ValueError:
            raise Refused("--proxy %s: not an IP address" % args.proxy) from None
    if not unix and not loopback(host) and not args.proxy:
        if not args.plain_http:
            raise Refused("--listen %s is beyond this machine, without --proxy: codes "
                          "and cookies would travel in the clear; put a TLS proxy in "
                          "front (--proxy), or say --plain-http" % args.listen)
        say("warning: plain HTTP on %s: sign-in codes and cookies travel in the clear"
            % args.listen)
    if args.proxy and not unix:
        say("warning: --proxy on a TCP port: any local user who can reach %s can "
            "claim any identity and address; --listen unix:PATH (mode 0660, for the "
            "proxy's group) is the safe form" % args.listen)
    if os.geteuid() == 0:
        say("warning: running as root; a user of its own is safer")
    if args.workers is None:
        args.workers = len(os.sched_getaffinity(0))
    if courseset.manifest(out) is None:
        raise Refused("%s is not a set of handouts (no %s)" % (out, courseset.MANIFEST))
    state = serverstate.State(out, make=True, serving=True)
    view = setview.Current(out).view
    purged = state.purged()
    if purged:
        say("the sign-in codes were purged (%s): every learner gets a new code now, in %s, "
            "and must be sent it; stop the server (Ctrl-C) if the course is over"
            % (purged, state.dir / serverstate.CODES))
    n = codes(state, view)
    kept = state.dir / serverstate.CODES
    if n:
        say("made %d sign-in code%s, in %s: mail-merge them, then delete that file"
            % (n, "" if n == 1 else "s", kept))
    else:
        say("every learner has a sign-in code%s" % (
            " (new ones are in %s)" % kept if kept.exists() else ""))
    say("the instructor signs in with the token in %s" % (state.dir / serverstate.TOKEN))

    from . import connections, create_app, workers
    logs().addFilter(Once(state))       # the parent's and every worker's lines
    app = create_app(out, state, args.proxy, unix, args.trust_header)
    most = workers.open_files(app.config["CONNECTIONS"] + 256)
    sock, url = listener(host, port, unix)

    def work(stopping):
        state.connect()
        state.queues_codes = True
        front = connections.server(app, sock, state, args.proxy, unix, args.trust_header,
                                   THREADS, limit=most - 256)
        connections.run(front, stopping)
        state.disconnect()
        return 0

    def tend():             # the parent: the set watched, the late codes written
        codelist.watch(app.extensions["starchart"])
        state.write_late_codes()

    pool = workers.Pool(args.workers, work, state.disconnect, state.connect, tend, say)
    signum = pool.run(lambda: (say("%d worker process%s" % (
        args.workers, "" if args.workers == 1 else "es")),
        print("serving %s at %s" % (out, url), flush=True)))
    sock.close()
    state.write_late_codes()
    state.close()
    if pool.failed:
        return 1
    say("stopped by %s; every hand-in is kept" % signal.Signals(signum).name)
    return 0


def new_code(args):
    out = Path(args.set)
    state, view = serverstate.State(out), setview.Current(out).view
    ident = view.finder.find(args.new_code)
    if ident is None:
        hint = view.finder.hint(args.new_code)
        raise Refused("%r is not a learner of %s%s" % (
            args.new_code, out, "; did you mean %r?" % hint if hint else ""))
    had = state.has_code(ident)
    state.make_codes([ident], view.key.emails, zips(view), replace={ident})
    state.end_sessions_of(serverstate.Who(ident))
    audit(None, "new sign-in code for %s" % ident, state)
    if had:
        say("a new sign-in code for %s is in %s; the old one no longer works"
            % (ident, state.dir / serverstate.CODES))
    else:
        say("a first sign-in code for %s is in %s" % (ident, state.dir / serverstate.CODES))
    return 0


def new_token(args):
    state = serverstate.State(args.set)
    state.new_token()
    audit(None, "new instructor token", state)
    say("a new instructor token is in %s; the old one no longer works"
        % (state.dir / serverstate.TOKEN))
    return 0


def backup(args):
    state = serverstate.State(args.set)
    state.backup(args.backup)
    say("a copy of the server's database, secret, instructor token, receipts' key, decoys "
        "and earlier terms is in %s (mode 0600); tools/serve SET --restore %s makes SET/server/ again from it"
        % (args.backup, args.backup))
    return 0


def restore(args):
    out = Path(args.set)
    if courseset.manifest(out) is None:
        raise Refused("%s is not a set of handouts (no %s)" % (out, courseset.MANIFEST))
    state = serverstate.restore(out, args.restore, setview.Current(out).view.key.messages)
    counts = state.counts()
    state.close()
    say("restored %s from %s: %s" % (state.dir, args.restore, counts))
    return 0


def archive(args):
    out = Path(args.set)
    state, view, kept = serverstate.State(out), setview.Current(out).view, evidence.Traces(out)
    result = view.graded(state, kept)
    parts = exports.archive(state, result)
    parts["signals.csv"] = table.csv_bytes(signals.HEADER, exports.signals_rows(
        evidence.findings(view, state, kept), addresses=False))
    parts["course.json"] = (out / courseset.COURSE).read_bytes()
    if state.late_policy() is not None:     # the course as served: the server's policy
        parts["course.json"] = dataclasses.replace(
            view.course, late=policy.policy_of(view, state)).to_json().encode()
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in parts.items():
            z.writestr(name, body)
    private.new_file(args.archive, data.getvalue())
    say("the course's records (%s) are in %s (mode 0600)"
        % (", ".join(parts), args.archive))
    say(result.summary)
    return 0


def purge(args):
    state = serverstate.State(args.set, serving=True)
    removed = state.purge()
    audit(None, "purged: every sign-in code, session and staff sign-in ended", state)
    state.close()
    say("removed the sign-in codes, sessions, learners' addresses%s; hand-ins, grades "
        "and alerts stay (--archive them first)" % (", codes.csv" if removed else ""))
    say("the set itself still holds the learners' emails (learners.csv, "
        "mailmerge.csv) and answers: delete it when the course's records are kept")
    return 0


def decoy(args):
    state = serverstate.State(args.set)
    setview.Current(args.set)               # a set the server would serve
    text = traces.new_decoy(args.set, args.decoy, serverstate.now())
    state.event("issued a decoy, given %s" % " ".join(args.decoy.split()))
    audit(None, "issued a decoy, given %s" % " ".join(args.decoy.split()), state)
    print(text, flush=True)
    say("a decoy, kept in %s: hand it out %s; a hand-in of it is an alert"
        % (state.dir / traces.DECOYS, " ".join(args.decoy.split())))
    return 0


def earlier(args):
    if not args.earlier_term:
        raise Refused("--earlier needs --earlier-term NAME (see serve --help)")
    state = serverstate.State(args.set)
    setview.Current(args.set)
    count, own = traces.take_earlier(args.set, args.earlier_term, args.earlier)
    state.event("took term %s's answer key (%d messages)" % (args.earlier_term, count))
    say("took %d messages of term %s into %s%s" % (
        count, args.earlier_term, state.dir / traces.EARLIER,
        "; %d of them are messages of this set's learners too, and trace to them"
        % own if own else ""))
    return 0


def receipt(args):
    state = serverstate.State(args.set)
    text = receipts.read(args.receipt)
    try:
        fields = receipts.parse(text)
        fields, on_record = receipts.check(receipts.key(state.dir), text,
                                           state.handins(fields["learner"]))
    except Refused as e:
        raise Refused("%s: %s" % (args.receipt, e)) from None
    said = "%s: a genuine receipt of this server: %s at %s, %s; " % (
        args.receipt, fields["learner"], fields["time"], fields["verdict"])
    if not on_record:
        say(said + "but no such hand-in is on record")
        return 1
    say(said + "the hand-in is on record")
    return 0


def main(argv=None):
    os.umask(0o077)
    p = parser()
    args = p.parse_args(argv)
    commands = [c for c in ("new_code", "new_token", "backup", "restore", "archive", "purge",
                            "decoy", "earlier", "receipt")
                if getattr(args, c) not in (None, False)]     # "" too: its command refuses it
    if len(commands) > 1:
        p.error("one of --new-code, --new-token, --backup, --restore, --archive, --purge, "
                "--decoy, --earlier, --receipt at a time")
    if args.earlier_term and not args.earlier:
        p.error("--earlier-term goes with --earlier")
    run = {"new_code": new_code, "new_token": new_token, "backup": backup, "restore": restore,
           "archive": archive, "purge": purge, "decoy": decoy, "earlier": earlier,
           "receipt": receipt}.get(commands[0] if commands else None, start)
    return run(args)
