"""The course server as processes: the parent holds the set's lock and the
listening socket, forks the workers that serve on it, writes codes.csv
alone, puts a new worker in the place of one that ended unasked, and on
SIGTERM or SIGINT stops them all and waits for them.  A worker dies with
its parent (PR_SET_PDEATHSIG): no process is left behind, even by
SIGKILL.  No thread runs in the parent and no database connection is
carried across a fork."""

import ctypes
import os
import select
import signal
import socket
import stat
import sys
import time

GRACE = 15.0                    # s the workers get to finish after SIGTERM
FAILING = 5, 10.0               # workers ended unasked within 10 s: past 5, stop
TEND = 0.5                      # s between the parent's rounds
PR_SET_PDEATHSIG = 1


def listening(host, port, backlog=4096):
    """A TCP socket bound to host:port and listening (IPv6 alone on an IPv6
    address; a name's IPv4 address first)."""
    found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                               flags=socket.AI_PASSIVE)
    family, kind, proto, _, where = min(found, key=lambda f: f[0] != socket.AF_INET)
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    sock.bind(where)
    sock.listen(backlog)
    return sock


def listening_unix(path, backlog=4096):
    """A Unix socket at `path` (mode 0660, for a proxy's group), listening;
    a socket left there by a server before it is replaced, nothing else."""
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    os.chmod(path, 0o660)
    sock.listen(backlog)
    return sock


def open_files(most):
    """The soft limit of open files raised towards `most` (to the hard
    limit at most); the soft limit it is then."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = most if hard == resource.RLIM_INFINITY else min(most, hard)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        soft = want
    return soft


def die_with_parent():
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


class Pool:
    """`count` workers, each running `work(stopping)` in a forked child
    until stopping() says so (its status its exit status); `before` and
    `after` run around each fork, `tend` in every round of the parent."""

    def __init__(self, count, work, before, after, tend, say):
        self.count, self.work, self.before, self.after = count, work, before, after
        self.tend, self.say = tend, say
        self.children, self.ended, self.signum, self.failed = set(), [], None, False
        self.parent = os.getpid()

    def spawn(self):
        sys.stdout.flush()
        sys.stderr.flush()
        self.before()
        stops = {signal.SIGTERM, signal.SIGINT}
        signal.pthread_sigmask(signal.SIG_BLOCK, stops)     # until the child's own
        pid = os.fork()
        if pid == 0:
            self.child()
        signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)
        self.after()
        self.children.add(pid)

    def child(self):
        signal.set_wakeup_fd(-1)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        stop = []
        for s in (signal.SIGTERM, signal.SIGINT):
            signal.signal(s, lambda signum, frame: stop.append(signum))
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT})
        die_with_parent()
        status = 1
        try:
            if os.getppid() == self.parent:
                status = self.work(lambda: bool(stop) or os.getppid() != self.parent)
        except BaseException as e:          # one line, never a traceback
            self.say("a worker failed: %s: %s" % (type(e).__name__, e))
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)

    def stop(self, signum, frame):
        if self.signum is None:
            self.signum = signum

    def run(self, started):
        """Serve until a signal (its number returned) or failing workers
        (self.failed); started() once the workers are."""
        for s in (signal.SIGTERM, signal.SIGINT):
            signal.signal(s, self.stop)
        woken, wake = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.signal(signal.SIGCHLD, lambda signum, frame: None)
        signal.set_wakeup_fd(wake)          # a signal ends the round's wait
        for _ in range(self.count):
            self.spawn()
        started()
        told = None
        while self.children:
            now = time.monotonic()
            if (self.signum is not None or self.failed) and told is None:
                told = now
                self.signal_all(signal.SIGTERM)
            elif told is not None and now - told > GRACE:
                self.signal_all(signal.SIGKILL)
            self.reap(told is None)
            self.tend()
            if select.select([woken], [], [], TEND if told is None else 0.05)[0]:
                while len(os.read(woken, 512)) == 512:
                    pass
        signal.set_wakeup_fd(-1)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        os.close(woken)
        os.close(wake)
        return self.signum

    def signal_all(self, signum):
        for pid in self.children:
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass

    def reap(self, serving):
        while self.children:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                self.children.clear()
                return
            if pid == 0:
                return
            self.children.discard(pid)
            if not serving:
                continue
            how = ("by %s" % signal.Signals(os.WTERMSIG(status)).name
                   if os.WIFSIGNALED(status) else "with status %d"
                   % os.WEXITSTATUS(status))
            now = time.monotonic()
            self.ended = [t for t in self.ended if now - t < FAILING[1]] + [now]
            if len(self.ended) > FAILING[0]:
                self.say("workers keep ending (the last %s); stopping" % how)
                self.failed = True
                return
            self.say("a worker (process %d) ended %s; another takes its place"
                     % (pid, how))
            self.spawn()
