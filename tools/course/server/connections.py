"""The course server's connections: waitress, held to what a few addresses
may take of it.

waitress reads every connection in one loop and hands whole requests to
its threads, so a slow socket costs a file descriptor and no thread; but
past its connection limit it stops accepting, and every learner waits
behind whoever holds the sockets.  Here the server never stops accepting;
it makes room instead:

  - an address (an IPv6 /64) holds at most CONNECTIONS_EACH connections:
    past them its own idle connections go first, then its oldest
    unfinished requests, and only then is its newcomer refused (a lab
    behind one address is served); and it has at most UNFINISHED_EACH
    requests being received: its other connections wait, unread, until
    one is in or cut at its deadline (cutting them instead let a client
    that reopens whatever is cut spin the loop, and slow everyone);
  - past HIGH of CONNECTIONS, idle keep-alive connections are
    closed, the longest idle first; at CONNECTIONS, the oldest unfinished
    request of the address holding the most;
  - a connection idle (no request, nothing sent) for IDLE_TIME s is closed;
    a request's head must arrive within HEAD_TIME s of its first byte, and
    its body within BODY_TIME (s, bytes) more: so many seconds, and one
    for each so many bytes it holds: a trickle is cut off, however steady.

These bounds are the application's settings (SETTINGS, app.config), read
from the app each worker serves.

A body is bounded before a byte of it is kept, by who asks (the session of
its cookie, as auth.bound_of rules): over its bound by Content-Length it
is answered 413 at once, and what the client goes on sending is read and
dropped for a moment (LINGER) so that it sees the answer; chunked, it is
refused as soon as it passes the bound.  A request with both a length
and a transfer coding is refused (400) and its connection closed: a proxy
in front may read its body by the other, and what follows as a request.
The trusted proxy (or a Unix
socket) is one peer carrying everyone: it is exempt from the bounds by
address, which are then the proxy's to keep."""

import socket
import threading
import time

from waitress.adjustments import Adjustments
from waitress.channel import HTTPChannel
from waitress.parser import HTTPRequestParser, ParsingError
from waitress.server import TcpWSGIServer, UnixWSGIServer
from waitress.task import ThreadedTaskDispatcher
from waitress.utilities import RequestEntityTooLarge
from waitress import wasyncore

from . import auth
from .state import Who

HIGH = 0.75                     # of CONNECTIONS: past it, idle connections close first
LINGER, LINGER_BYTES = 5.0, 16 << 20    # a refused body read and dropped
SWEEP = 1.0                     # s between sweeps of the deadlines
ROUND = 0.1                     # s a worker's loop waits: how soon it sees a stop
DRAIN = bytearray(1 << 20)      # what a refused body is read into, and dropped
OPTIONS = dict(ident="starchart", clear_untrusted_proxy_headers=False, recv_bytes=1 << 18,
               backlog=4096)


class Dropped:
    """A body's buffer that keeps nothing past `most` bytes: `over` says so."""

    def __init__(self, buf, most):
        self.buf, self.most, self.over = buf, most, False

    def append(self, data):
        if len(self.buf) + len(data) > self.most:
            self.over = True
        else:
            self.buf.append(data)

    def __len__(self):
        return len(self.buf)

    def getfile(self):
        return self.buf.getfile()

    def close(self):
        self.buf.close()


class Parser(HTTPRequestParser):
    """waitress's parser, its body bounded by its channel's server."""

    channel = None
    refused = False

    def parse_header(self, header_plus):
        super().parse_header(header_plus)
        if "CONTENT_LENGTH" in self.headers and (self.chunked
                                                  or "TRANSFER_ENCODING" in self.headers):
            raise ParsingError("Content-Length and Transfer-Encoding both given")
        if self.body_rcv is None:
            return
        most = self.channel.server.bound(self, self.channel)
        if self.chunked:
            self.body_rcv.buf = Dropped(self.body_rcv.buf, most)
        elif self.content_length > most:
            self.body_rcv.getbuf().close()
            self.body_rcv = None
            self.refuse(most)

    def refuse(self, most):
        self.error = RequestEntityTooLarge("a body of this request is at most %d bytes"
                                           % most)
        self.refused = self.completed = self.connection_close = True
        self.expect_continue = False
        self.channel.refused = True

    def received(self, data):
        n = super().received(data)
        rcv = self.body_rcv
        if not self.refused and rcv is not None and isinstance(rcv.buf, Dropped) \
                and rcv.buf.over:
            self.refuse(rcv.buf.most)
        if self.error is not None:      # answered, then closed: the rest is dropped
            self.connection_close = True
            self.headers.pop("CONNECTION", None)    # no keep-alive said beside the close
            return len(data)
        return len(data) if self.refused else n     # the rest is dropped

    def deadline(self, begun):
        """When this request must be in, begun at `begun`."""
        config = self.channel.server.config
        if not self.headers_finished:
            return begun + config["HEAD_TIME"]
        rcv = self.body_rcv
        size = rcv.buf.most if rcv is not None and isinstance(rcv.buf, Dropped) \
            else self.content_length
        body, rate = config["BODY_TIME"]
        return begun + config["HEAD_TIME"] + body + size / rate


class Channel(HTTPChannel):
    """waitress's channel, its requests timed, a refused body drained.

    It is not polled for writing while its task runs: the task sends its
    own output (send_bytes is 1) and wakes the loop when done.  Polled,
    waitress 2.1 spins on every such channel, and under a class's load the
    loop takes the CPU from the requests."""

    begun = 0.0                 # when the request being received began
    refused = False             # a body was refused: drain, then close
    lingering = 0.0             # draining until then
    drained = 0                 # bytes drained

    def __init__(self, server, sock, addr, adj, map=None):
        self.key = server.key_of(addr)
        super().__init__(server, sock, addr, adj, map)

    def parser_class(self, adj):
        parser = Parser(adj)
        parser.channel = self
        return parser

    def idle(self):
        return not (self.requests or self.request is not None or self.lingering
                    or self.total_outbufs_len or self.will_close
                    or self.close_when_flushed)

    def unfinished(self):
        """Receiving a request, or draining a refused one: what may be cut."""
        return not self.requests and (self.request is not None or self.lingering)

    def writable(self):
        if self.lingering:
            return False
        return bool((self.total_outbufs_len and not self.requests)
                    or self.will_close or self.close_when_flushed)

    def readable(self):
        if self.lingering:
            return True
        if self.request is None and not self.requests and self.key in self.server.full:
            return False        # its address receives UNFINISHED_EACH already
        return super().readable()

    def handle_read(self):
        if not self.lingering:
            return super().handle_read()
        try:
            n = self.socket.recv_into(DRAIN)
        except OSError:
            n = 0
        self.drained += n
        if not n or self.drained > LINGER_BYTES:
            self.drop()

    def received(self, data):
        before = self.request
        done = super().received(data)
        if self.request is not None and self.request is not before:
            self.begun = time.time()
            self.server.begun(self)
        return done

    def handle_close(self):
        if self.refused and not self.lingering and self.connected \
                and not self.total_outbufs_len:
            try:
                self.socket.shutdown(socket.SHUT_WR)    # the answer is out
            except OSError:
                pass
            else:
                self.lingering = time.time() + LINGER
                self.will_close = self.close_when_flushed = False
                return
        self.drop()

    def drop(self):
        if self.socket is not None:
            HTTPChannel.handle_close(self)

    def add_channel(self, map=None):
        super().add_channel(map)
        self.server.held.setdefault(self.key, {})[self] = None

    def del_channel(self, map=None):
        super().del_channel(map)
        mine = self.server.held.get(self.key, {})
        mine.pop(self, None)
        if not mine:
            self.server.held.pop(self.key, None)

    def overdue(self, now):
        if self.lingering:
            return now > self.lingering
        if self.requests:
            return False
        if self.request is not None:
            return now > self.request.deadline(self.begun)
        return now - self.last_activity > self.server.config["IDLE_TIME"]


class Front:
    """A waitress server (TCP or Unix: front_class) that makes room as it
    accepts."""

    channel_class = Channel

    def __init__(self, app, sock, bound, exempt, limit, **kw):
        self.bound_rule, self.limit, self.config = bound, limit, app.config
        self.exempt = {self.key_of((e,)) for e in exempt}
        self.held, self.swept, self.full = {}, 0.0, set()
        super().__init__(app, _sock=sock, bind_socket=False, **kw)

    def key_of(self, addr):
        host = addr[0] if isinstance(addr, tuple) and addr else str(addr)
        if ":" in host and not host.startswith("::ffff:"):
            try:
                packed = socket.inet_pton(socket.AF_INET6, host.split("%")[0])
                return packed[:8].hex() + "::/64"
            except OSError:
                pass
        return host

    def bound(self, parser, channel):
        return self.bound_rule(parser, channel.addr)

    def readable(self):
        """Asked first in each round of the loop: the overdue swept, and the
        addresses receiving UNFINISHED_EACH requests already noted (`full`),
        whose other connections wait, unread, rather than being cut and
        opened again as fast as a client can."""
        now = time.time()
        if now - self.swept >= SWEEP:
            self.swept = now
            for ch in list(self.active_channels.values()):
                if ch.overdue(now):
                    ch.drop()
        most = self.config["UNFINISHED_EACH"]
        self.full = {key for key, mine in self.held.items()
                     if len(mine) > most and key not in self.exempt
                     and sum(ch.unfinished() for ch in mine) >= most}
        return bool(self.accepting)

    def handle_accept(self):
        try:
            v = self.accept()
        except OSError:
            return
        if v is None:
            return
        conn, addr = v[0], self.fix_addr(v[1])
        if not self.make_room(self.key_of(addr)):
            conn.close()
            return
        self.set_socket_options(conn)
        self.channel_class(self, conn, addr, self.adj, map=self._map)

    def make_room(self, key):
        """Room for one more connection of `key`: False when there is none."""
        mine = self.held.get(key, {})
        if key not in self.exempt and len(mine) >= self.config["CONNECTIONS_EACH"] \
                and not self.close_one(mine):
            return False
        if len(self.active_channels) >= HIGH * self.limit:
            idle = sorted((ch for ch in self.active_channels.values() if ch.idle()),
                          key=lambda ch: ch.last_activity)
            for ch in idle[:max(1, self.limit // 20)]:
                ch.drop()
        while len(self.active_channels) >= self.limit:
            most = max((k for k in self.held if k not in self.exempt),
                       key=lambda k: len(self.held[k]), default=None)
            if most is None or not self.close_one(self.held[most], idle=False):
                return False
        return True

    def close_one(self, channels, idle=True):
        """The first idle one of `channels` closed, else the oldest
        unfinished; False when every one is being served."""
        pick = next((ch for ch in channels if ch.idle()), None) if idle else None
        pick = pick or next((ch for ch in channels if ch.unfinished()), None)
        if pick is None:
            return False
        pick.drop()
        return True

    def begun(self, channel):
        """A request of `channel` began arriving: its address's oldest
        unfinished ones go past UNFINISHED_EACH."""
        if channel.key in self.exempt:
            return
        mine = [ch for ch in self.held.get(channel.key, {}) if ch.unfinished()]
        for ch in mine[:max(0, len(mine) - self.config["UNFINISHED_EACH"])]:
            if ch is not channel:
                ch.drop()



def front_class(base):
    """Front over a waitress server class, TcpWSGIServer or UnixWSGIServer."""
    return type("Front" + base.__name__, (Front, base), {})


def identity(session, trusted, header):
    """Who a request's head says is asking, as far as a body's bound goes:
    the session of any of its cookies (at most four are looked up), or a
    learner named by the trusted proxy's header; None when nobody."""
    def who(parser, addr):
        if header and trusted(addr) and parser.headers.get(header, "").strip():
            return Who("?")             # a learner, whoever the set says
        for part in parser.headers.get("COOKIE", "").split(";")[:16]:
            value = part.partition("=")[2].strip()
            if auth.SESSION.fullmatch(value):
                found = session(value)
                if found:
                    return found
        return None
    return who


def session_reader(state):
    """state.session() on a connection of its own: the loop must not wait
    for a transaction of this process's threads."""
    db, mutex = state.database.connection(), threading.Lock()

    def query(sql, args):
        with mutex:
            return db.execute(sql, args).fetchall()
    return lambda value: state.session(value, query)


def bound_rule(config, who):
    """The bound of a request's body, before it is read: the smallest
    anyone has needs no look-up."""
    def bound(parser, addr):
        small = config["SMALL_FORM"]
        if not parser.chunked and parser.content_length <= small:
            return small
        kind = parser.headers.get("CONTENT_TYPE", "").split(";")[0].strip().lower()
        return auth.bound_of(config, who(parser, addr), parser.path, kind)
    return bound


def server(app, sock, state, proxy=None, unix=False, trust_header=None, threads=16,
           limit=None):
    """The waitress server of one worker on the listening socket `sock`."""
    config = app.config
    header = "HTTP_" + trust_header.upper().replace("-", "_") if trust_header else None
    trusted = (lambda addr: True) if unix else (lambda addr: addr[0] == proxy)
    who = identity(session_reader(state), trusted, header and header[5:])
    exempt = {"localhost"} if unix else {proxy} if proxy else set()
    dispatcher = ThreadedTaskDispatcher()
    dispatcher.set_thread_count(threads)
    base = UnixWSGIServer if unix else TcpWSGIServer
    limit = max(16, min(limit or config["CONNECTIONS"], config["CONNECTIONS"]))
    adj = Adjustments(threads=threads, connection_limit=limit,
                      channel_timeout=config["IDLE_TIME"],
                      max_request_header_size=config["MAX_HEAD"],
                      max_request_body_size=config["MAX_BODY"], **OPTIONS)
    return front_class(base)(
        app, sock, bound_rule(config, who), exempt, limit, map={}, adj=adj,
        dispatcher=dispatcher,
        sockinfo=(sock.family, sock.type, sock.proto, sock.getsockname()))


def busy(front):
    """Whether a request of `front` is being served or its answer sent."""
    return any(isinstance(ch, HTTPChannel) and (ch.requests or ch.total_outbufs_len)
               for ch in list(front._map.values()))


def run(front, stopping):
    """Serve until `stopping()`, then finish what was asked and stop."""
    closed = False
    while not closed or busy(front):
        if not closed and stopping():
            closed = True
            wasyncore.dispatcher.close(front)       # no new connections
        wasyncore.loop(timeout=ROUND, map=front._map, use_poll=True, count=1)
    front.task_dispatcher.shutdown(cancel_pending=False, timeout=10)
