"""The course server as a test meets it: in-process, its application as
tools/serve makes it answering through Flask's test client (App, the
`serve` fixture), or tools/serve itself on a loopback port (Server, the
`process` fixture); a browser without JavaScript (Client) for either, and
the flows every test walks (a learner signed in, the instructor, a
member of the staff, a hand-in), and the tables of its pages and downloads."""

import csv
import http.client
import io
import re
import select
import signal
import subprocess
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import urlencode, urlsplit

import pytest

from course.server import create_app, serve as serving, setview
from course.server import state as serverstate
from course.server.state import State
from course.sets import serverfiles
from support.sets import write_set
from support.tools import load, start_tool

DEADLINES = {"open": "2099-01-01T12:00+00:00", "closed": "2021-01-01T12:00+00:00"}


@pytest.fixture
def course(tmp_path):
    """A small set of its own, open until 2099."""
    return write_set(tmp_path / "set", deadline=DEADLINES["open"])


@pytest.fixture
def closed(tmp_path):
    """A small set whose deadline has passed."""
    return write_set(tmp_path / "closed", deadline=DEADLINES["closed"])


def answers(out):
    with open(out / "answers.csv", newline="") as f:
        return {r["id"]: r["message"] for r in csv.DictReader(f)}


class App:
    """The application in-process, as tools/serve makes it (its state, the
    codes, the factory), answering through Flask's test client."""

    def __init__(self, out, proxy=None, trust_header=None, unix=False):
        self.out = Path(out)
        self.state = State(out, make=True, serving=True)
        serving.codes(self.state, setview.Current(out).view)
        self.app = create_app(out, self.state, proxy, unix, trust_header)

    codes = property(lambda self: lambda: read_codes(self.out))

    def token(self):
        return serverstate.token(self.out)

    def stop(self):
        self.state.close()
        return 0, ""


def beyond_loopback(pid):
    """The addresses a process listens on that are not loopback."""
    import ipaddress
    import psutil
    proc = psutil.Process(pid)
    found = getattr(proc, "net_connections", None) or proc.connections
    return [c.laddr.ip for c in found(kind="inet") if c.status == psutil.CONN_LISTEN
            and not ipaddress.ip_address(c.laddr.ip).is_loopback]


def read_codes(out):
    with open(serverfiles.path(out, serverfiles.CODES), newline="") as f:
        return {r["id"]: r["code"] for r in csv.DictReader(f)}


@pytest.fixture
def serve():
    """serve(SET, proxy=..., trust_header=...): the App, closed at the end."""
    started = []

    def start(out, **kw):
        started.append(App(out, **kw))
        return started[-1]
    yield start
    for app in started:
        app.stop()


class Server:
    """tools/serve running on a set; `url` as it printed it."""

    def __init__(self, out, *args, anywhere=False):
        """Started on a loopback port, and stopped at once, failing, if it
        prints no URL within seconds or listens anywhere but on loopback
        (unless the test asks for `anywhere`)."""
        self.out = Path(out)
        self.proc = start_tool("serve", out, "--listen", "127.0.0.1:0",     # several
                               "--workers", "3", *args)             # whatever the CPUs
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""     # its URL, or its end
        wide = [] if anywhere or not line else beyond_loopback(self.proc.pid)
        if not line.startswith("serving ") or wide:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("no start on loopback: %r, listening on %s; %s"
                                 % (line, wide, self.proc.stderr.read()))
        self.url = line.rsplit(" at ", 1)[1].strip()
        self.port = urlsplit(self.url).port

    def codes(self):
        return read_codes(self.out)

    def token(self):
        return serverstate.token(self.out)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.stderr.closed:
            return self.proc.returncode, ""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err


@pytest.fixture
def process():
    """process(SET, *options): tools/serve running, stopped at the end."""
    started = []

    def start(out, *args):
        started.append(Server(out, *args))
        return started[-1]
    yield start
    for server in started:
        server.stop()


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body
        self.text = self.body.decode("utf-8", "replace")

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def cookies(self):
        return [v for k, v in self.headers if k.lower() == "set-cookie"]

    def result(self):
        m = re.search(r'id="result" data-result="(\w+)"[^>]*>([^<]*)<', self.text)
        return m and (m.group(1), m.group(2).split(":")[0])


class Client:
    """A browser without JavaScript: cookies kept, the last form's CSRF
    token taken; redirects are not followed."""

    def __init__(self, server, headers=None, address="127.0.0.1"):
        self.server, self.cookies, self.csrf = server, {}, None
        self.extra, self.address = headers or {}, address

    def request(self, method, path, body=None, headers=None):
        h = dict(self.extra, **(headers or {}))
        if self.cookies:
            h["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        if isinstance(self.server, App):
            t = self.server.app.test_client(use_cookies=False).open(
                path, method=method, data=body, headers=h,
                environ_base={"REMOTE_ADDR": self.address})
            r = Response(t.status_code, t.headers.to_wsgi_list(), t.get_data())
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port,
                                              timeout=10 * load())
            conn.request(method, path, body=body, headers=h)
            got = conn.getresponse()
            r = Response(got.status, got.getheaders(), got.read())
            conn.close()
        for c in r.cookies():
            name, _, value = c.split(";")[0].partition("=")
            self.cookies[name] = value
        m = re.search(r'name="csrf" value="([0-9a-f]+)"', r.text)
        if m:
            self.csrf = m.group(1)
        return r

    def get(self, path="/", **kw):
        return self.request("GET", path, **kw)

    def post(self, path, fields, csrf=True, headers=None):
        fields = dict(fields)
        if csrf is True:
            fields["csrf"] = self.csrf or ""
        elif csrf is not None:
            fields["csrf"] = csrf
        return self.request("POST", path, urlencode(fields), dict(
            {"Content-Type": "application/x-www-form-urlencoded"}, **(headers or {})))

    def upload(self, path, fields, name, data):
        boundary = "----starchart-test"
        parts = []
        for k, v in dict(fields, csrf=self.csrf).items():
            parts.append('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                         % (boundary, k, v))
        parts.append('--%s\r\nContent-Disposition: form-data; name="export"; '
                     'filename="%s"\r\nContent-Type: text/csv\r\n\r\n' % (boundary, name))
        body = "".join(parts).encode() + data + ("\r\n--%s--\r\n" % boundary).encode()
        return self.request("POST", path, body, {
            "Content-Type": "multipart/form-data; boundary=%s" % boundary})


def signed_in(server, ident, code=None):
    c = Client(server)
    c.get()
    r = c.post("/sign-in", {"id": ident, "code": code or server.codes()[ident]})
    assert r.status == 303, r.text
    c.get(r.header("Location"))
    return c


def instructor(server):
    c = Client(server)
    c.get()
    assert c.post("/instructor/sign-in", {"token": server.token()}).status == 303
    c.get("/instructor")
    return c


def staff_member(server, role, name=None):
    """A client signed in with a sign-in of its own, issued for `name`
    (by its role when not given) in `role`."""
    name = name or role.capitalize()
    token = (server.state if isinstance(server, App) else State(server.out)).new_staff(
        name, role)
    c = Client(server)
    c.get()
    assert c.post("/instructor/sign-in", {"token": token}).status == 303
    c.get("/instructor")
    return c


def hand_in(c, message):
    c.get()
    return c.post("/hand-in", {"message": message})


def table_of(data):
    return list(csv.DictReader(io.StringIO(data.decode("utf-8"))))


class Cells(HTMLParser):
    def __init__(self, table):
        super().__init__()
        self.table, self.inside, self.rows, self.cell = table, False, [], None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.inside = dict(attrs).get("id") == self.table
        elif self.inside and tag == "tr":
            self.rows.append([])
        elif self.inside and tag == "td":
            self.cell = ""

    def handle_endtag(self, tag):
        if self.inside and tag == "td":
            self.rows[-1].append(self.cell.strip())
            self.cell = None
        elif tag == "table":
            self.inside = False

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def rows_of(page, table):
    """The cells' texts of the body rows of the page's table of that id."""
    parser = Cells(table)
    parser.feed(page)
    return [row for row in parser.rows if row]
