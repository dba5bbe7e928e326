"""A scriptable sync server for the end-to-end tests.

It keeps accounts and versions in memory and answers the six operations of
the server API under /v1/ the way a real server is relied upon to: register,
prelogin, login (401 for a wrong auth key), pull with `after`, push (which
assigns a server time and refuses, with 409, a different blob under an entry
and number it already holds) and password change. With push_batch set, the
login reply also offers batch pushes of up to that many versions and
"/v1/versions/batch" takes them, each version answered as a single push
would be; it is off by default, so tests exercise one push per version
unless they ask. Tests can make it refuse a
request, answer with an empty 204, stall, drop the connection, accept a push
and lose its reply, or list a chosen set of versions on pull. Every request
is recorded, with its headers in the order they arrived and its raw body, so
tests can check the wire form.

Only the Python standard library is used; it listens on 127.0.0.1 with a
port chosen by the system.
"""
import base64
import copy
import datetime
import json
import re
import secrets
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

_RFC3339 = re.compile(
    r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?"
    r"(Z|[+-]\d\d:\d\d)$")
ZERO_TIME = "0001-01-01T00:00:00Z"


def parse_time_ns(text):
    """RFC 3339 text to nanoseconds since the Unix epoch (None if invalid)."""
    m = _RFC3339.match(text or "")
    if not m:
        return None
    y, mo, d, h, mi, s, frac, off = m.groups()
    try:
        day = datetime.date(int(y), int(mo), int(d))
    except ValueError:
        return None
    days = (day - datetime.date(1970, 1, 1)).days
    secs = days * 86400 + int(h) * 3600 + int(mi) * 60 + int(s)
    if off != "Z":
        sign = 1 if off[0] == "+" else -1
        secs -= sign * (int(off[1:3]) * 3600 + int(off[4:6]) * 60)
    nanos = int((frac or "").ljust(9, "0") or 0)
    return secs * 1_000_000_000 + nanos


def format_time_ns(ns, offset_minutes=0):
    """Nanoseconds since the epoch to RFC 3339 in the given offset, with the
    fraction's trailing zeros dropped."""
    secs, nanos = divmod(ns, 1_000_000_000)
    tz = datetime.timezone(datetime.timedelta(minutes=offset_minutes))
    dt = datetime.datetime.fromtimestamp(secs, tz)
    text = dt.strftime("%Y-%m-%dT%H:%M:%S")
    if nanos:
        text += "." + f"{nanos:09d}".rstrip("0")
    if offset_minutes == 0:
        return text + "Z"
    sign = "+" if offset_minutes > 0 else "-"
    hh, mm = divmod(abs(offset_minutes), 60)
    return f"{text}{sign}{hh:02d}:{mm:02d}"


@dataclass
class Request:
    """One request as it arrived."""
    method: str
    target: str            # path and query, exactly as sent
    headers: list          # (name, value) pairs in arrival order
    body: bytes

    @property
    def path(self):
        return urlsplit(self.target).path

    @property
    def query(self):
        return urlsplit(self.target).query

    def header(self, name):
        """The value of a header (None when absent; names ignore case)."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def has_header(self, name):
        return self.header(name) is not None

    def json(self):
        return json.loads(self.body)


@dataclass
class Rule:
    """An injected behaviour for the requests it matches.

    action: "reply" answers with status and body; "drop" closes the
    connection without a reply; "lose_reply" handles the request normally
    and then closes the connection without sending the answer; "pass" only
    applies the delay and then handles the request normally.
    skip: the number of matching requests to let through first.
    times: how many matching requests the rule acts on (None: all).
    """
    method: str = None     # None matches every method
    path: str = None       # None matches every path
    action: str = "reply"
    status: int = 500
    body: bytes = b""
    delay: float = 0.0
    skip: int = 0
    times: int = None
    hits: int = 0

    def matches(self, method, path):
        return ((self.method is None or self.method == method) and
                (self.path is None or self.path == path))


@dataclass
class _State:
    accounts: dict = field(default_factory=dict)   # email -> account dict
    tokens: dict = field(default_factory=dict)     # token -> email
    versions: list = field(default_factory=list)   # stored, in arrival order
    last_ns: int = 0


class SyncServer:
    """The server; start() it, use .url, stop() it."""

    def __init__(self, time_offset_minutes=0):
        self._default_offset = time_offset_minutes
        self.time_offset_minutes = time_offset_minutes
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._state = _State()
        self.requests = []
        self.rules = []
        self.pull_list = None
        self.required_code = None
        self.push_batch = None
        self._httpd = None
        self._thread = None

    # ---- life ----
    def start(self):
        server = self

        class Handler(_Handler):
            owner = server

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._wake.set()
        if self._httpd:
            self._httpd.shutdown()
            self._httpd.server_close()

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    # ---- scripting ----
    def reset(self, snapshot=None):
        """Forgets rules, recorded requests, the pull list, the required
        registration code, the batch offer and the time offset; restores the accounts and
        versions of snapshot (or starts empty)."""
        # Wake any request stalled by a delay of the previous test.
        self._wake.set()
        with self._lock:
            self._wake = threading.Event()
            self.rules = []
            self.requests = []
            self.pull_list = None
            self.required_code = None
            self.push_batch = None
            self.time_offset_minutes = self._default_offset
            self._state = copy.deepcopy(snapshot) if snapshot else _State()

    def snapshot(self):
        with self._lock:
            return copy.deepcopy(self._state)

    def inject(self, **kw):
        """Adds a Rule (see its fields) and returns it."""
        rule = Rule(**kw)
        with self._lock:
            self.rules.append(rule)
        return rule

    def clear_rules(self):
        with self._lock:
            self.rules = []

    def clear_requests(self):
        with self._lock:
            self.requests = []

    def recorded(self, method=None, path=None):
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r.method == method) and
                    (path is None or r.path == path)]

    @property
    def versions(self):
        """The stored versions, in arrival order (copies)."""
        with self._lock:
            return copy.deepcopy(self._state.versions)

    def version(self, entry_id, n):
        for v in self.versions:
            if v["entryId"] == entry_id and v["n"] == n:
                return v
        return None

    def store(self, version):
        """Stores a version as if pushed; returns the stored copy."""
        with self._lock:
            status, stored = self._push(dict(version))
        assert status == 200, stored
        return stored

    # ---- request handling (called from handler threads) ----
    def _take_rule(self, method, path):
        with self._lock:
            for rule in self.rules:
                if not rule.matches(method, path):
                    continue
                rule.hits += 1
                if rule.hits <= rule.skip:
                    continue
                if rule.times is not None and rule.hits > rule.skip + rule.times:
                    continue
                return rule, self._wake
        return None, self._wake

    def _record(self, req):
        with self._lock:
            self.requests.append(req)

    def _server_time(self):
        ns = time.time_ns()
        if ns <= self._state.last_ns:
            ns = self._state.last_ns + 1000
        self._state.last_ns = ns
        return ns

    def handle(self, method, target, headers, body):
        """Answers one request: (status, reply bytes)."""
        path = urlsplit(target).path
        query = parse_qs(urlsplit(target).query)
        auth_header = dict((k.lower(), v) for k, v in headers).get(
            "authorization", "")
        with self._lock:
            if method == "POST" and path == "/v1/register":
                return self._register(body)
            if method == "GET" and path == "/v1/prelogin":
                return self._prelogin(query.get("email", [""])[0])
            if method == "POST" and path == "/v1/login":
                return self._login(body)
            if method == "POST" and path == "/v1/password":
                return self._password(body)
            if path == "/v1/versions" and method in ("GET", "PUT"):
                email = self._bearer(auth_header)
                if email is None:
                    return 401, b"bad token"
                if method == "GET":
                    return self._pull(query.get("after", [None])[0])
                try:
                    version = json.loads(body)
                except ValueError:
                    return 400, b"bad json"
                status, reply = self._push(version)
                if status != 200:
                    return status, reply
                return 200, _dump(reply)
            if (path == "/v1/versions/batch" and method == "POST" and
                    self.push_batch is not None):
                if self._bearer(auth_header) is None:
                    return 401, b"bad token"
                return self._batch(body)
        return 404, b"404 page not found"

    def _bearer(self, header):
        if not header.startswith("Bearer "):
            return None
        return self._state.tokens.get(header[len("Bearer "):])

    def _register(self, body):
        try:
            req = json.loads(body)
            header = req["header"]
            email = header["email"]
        except (ValueError, KeyError, TypeError):
            return 400, b"bad request"
        if self.required_code is not None and req.get("code") != self.required_code:
            return 403, b"bad registration code"
        if email in self._state.accounts:
            return 409, b"account exists"
        self._state.accounts[email] = {"auth": req.get("auth"), "header": header}
        return 204, b""

    def _prelogin(self, email):
        acct = self._state.accounts.get(email)
        if acct is None:
            return 404, b"no such account"
        return 200, _dump(acct["header"]["kdf"])

    def _login(self, body):
        try:
            req = json.loads(body)
        except ValueError:
            return 400, b"bad json"
        acct = self._state.accounts.get(req.get("email"))
        if acct is None or not req.get("auth") or req.get("auth") != acct["auth"]:
            return 401, b""
        token = secrets.token_hex(16)
        self._state.tokens[token] = req["email"]
        reply = {"token": token, "header": acct["header"]}
        if self.push_batch is not None:
            reply["pushBatch"] = self.push_batch
        return 200, _dump(reply)

    def _password(self, body):
        try:
            req = json.loads(body)
        except ValueError:
            return 400, b"bad json"
        acct = self._state.accounts.get(req.get("email"))
        if acct is None or req.get("old") != acct["auth"]:
            return 401, b"wrong password"
        acct["auth"] = req["auth"]
        acct["header"] = req["header"]
        self._state.tokens = {t: e for t, e in self._state.tokens.items()
                              if e != req["email"]}
        return 204, b""

    def _pull(self, after):
        if self.pull_list is not None:
            return 200, _dump(self.pull_list)
        after_ns = None
        if after is not None:
            after_ns = parse_time_ns(after)
            if after_ns is None:
                return 400, b"bad after"
        out = [_public(v) for v in self._state.versions
               if after_ns is None or v["_ns"] > after_ns]
        return 200, _dump(out)

    def _batch(self, body):
        try:
            items = json.loads(body)
        except ValueError:
            return 400, b"bad json"
        if not isinstance(items, list):
            return 400, b"a batch must be a JSON array of versions"
        if len(items) > self.push_batch:
            return 400, b"batch too large"
        out = []
        for item in items:
            status, reply = (self._push(item) if isinstance(item, dict)
                             else (400, b"bad version"))
            out.append({"version": reply} if status == 200 else
                       {"status": status, "error": reply.decode()})
        return 200, _dump(out)

    def _push(self, version):
        try:
            key = (version["entryId"], version["n"])
            blob = version["blob"]
        except (KeyError, TypeError):
            return 400, b"bad version"
        for stored in self._state.versions:
            if (stored["entryId"], stored["n"]) == key:
                if stored["blob"] == blob:
                    return 200, _public(stored)
                return 409, b"version exists with another blob"
        ns = self._server_time()
        stored = {
            "entryId": version["entryId"],
            "n": version["n"],
            "blob": blob,
            "createdAt": version.get("createdAt", ZERO_TIME),
            "serverTime": format_time_ns(ns, self.time_offset_minutes),
            "_ns": ns,
        }
        self._state.versions.append(stored)
        return 200, _public(stored)


def _public(v):
    return {k: v[k] for k in ("entryId", "n", "blob", "createdAt", "serverTime")}


def _dump(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


class _Handler(BaseHTTPRequestHandler):
    owner = None
    protocol_version = "HTTP/1.1"
    # A reply goes out in one write without waiting: a small head written
    # apart from its body would otherwise wait for the client's delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        req = Request(self.command, self.path, list(self.headers.items()), body)
        self.owner._record(req)
        rule, wake = self.owner._take_rule(req.method, req.path)
        if rule and rule.delay and wake.wait(rule.delay):
            # Woken by a reset or stop: the test that stalled this request
            # is over, and its late handling must not touch the next test's
            # state.
            self.close_connection = True
            return
        if rule and rule.action == "drop":
            self.close_connection = True
            return
        if rule and rule.action == "reply":
            self._send(rule.status, rule.body)
            return
        status, reply = self.owner.handle(req.method, req.target, req.headers,
                                          req.body)
        if rule and rule.action == "lose_reply":
            self.close_connection = True
            return
        self._send(status, reply)

    def _send(self, status, body):
        try:
            self.send_response(status)
            if body and body[:1] in (b"{", b"["):
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            # end_headers, with the body joined to the head in one write.
            self._headers_buffer.append(b"\r\n" + body)
            self.flush_headers()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def b64(data):
    return base64.b64encode(data).decode()
