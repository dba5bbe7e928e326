"""Runs the built ks-server for the end-to-end tests: on 127.0.0.1 with a
port the system picks, its data home in a temporary directory, and a small
HTTP client for talking to it directly."""
import base64
import http.client
import json
import os
import signal
import subprocess
import threading
from pathlib import Path
from urllib.parse import urlsplit

ROOT = Path(__file__).resolve().parent.parent
KS_SERVER_BIN = os.environ.get("KS_SERVER_BIN", str(ROOT / "build" / "ks-server"))
READY = "ks-server: listening on "


def server_env(home):
    """An environment whose home and data home are inside home."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_DATA_HOME": str(Path(home) / "data"),
    }
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "PGHOST", "PGPORT", "PGUSER",
                 "PGPASSWORD", "PGDATABASE"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def run_server_command(home, *args, timeout=60):
    return subprocess.run([KS_SERVER_BIN, *args], env=server_env(home),
                          capture_output=True, timeout=timeout)


class ServerProcess:
    """One `ks-server serve`; the URL comes from its ready line."""

    def __init__(self, home, *args, listen="127.0.0.1:0"):
        self.proc = subprocess.Popen(
            [KS_SERVER_BIN, "serve", "--listen", listen, *args],
            env=server_env(home), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith(READY):
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError(f"no ready line: {line!r} {err!r}")
        self.url = line[len(READY):].rstrip("\n")
        parts = urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port

    def stop(self, sig=signal.SIGTERM):
        """Stops the server; returns (exit status, standard error)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            _, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return self.proc.returncode, err.decode("utf-8", "replace")

    def call(self, method, path, body=None, token=None, headers=None,
             source="127.0.0.1"):
        """One request on a fresh connection from the loopback address
        source: (status, headers, body bytes)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30,
                                          source_address=(source, 0))
        try:
            h = dict(headers or {})
            if token:
                h["Authorization"] = "Bearer " + token
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()


def self_signed(home, names="IP:127.0.0.1"):
    """A self-signed certificate for names (127.0.0.1 unless told) and its
    key, made in home."""
    cert, key = home / "cert.pem", home / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", f"subjectAltName={names}"],
                   check=True, capture_output=True)
    return cert, key


def b64(data):
    return base64.b64encode(data).decode()


def header(email, salt=b"s" * 16):
    """A sound account header with cheap key-derivation costs."""
    return {"email": email,
            "kdf": {"salt": b64(salt), "time": 1, "memKiB": 64, "threads": 1},
            "wrappedKey": b64(b"w" * 72)}


def version(entry_id, n, blob, created="2024-05-01T10:00:00Z"):
    return {"entryId": entry_id, "n": n, "blob": b64(blob), "createdAt": created,
            "serverTime": "0001-01-01T00:00:00Z"}


def open_account(server, email, auth=b"a" * 32, code=""):
    """Registers an account and logs in; returns the token."""
    status, _, body = server.call("POST", "/v1/register",
                                  {"auth": b64(auth), "code": code,
                                   "header": header(email)})
    assert status == 201, body
    return login(server, email, auth)


def race_wrong_logins(servers, email, count=200):
    """count logins of email with a wrong auth key, all at once, spread over
    servers: the statuses they got."""
    statuses = []
    lock = threading.Lock()
    start = threading.Barrier(count)

    def attempt(i):
        start.wait()
        status, _, _ = servers[i % len(servers)].call(
            "POST", "/v1/login", {"auth": b64(b"w" * 32), "email": email})
        with lock:
            statuses.append(status)

    threads = [threading.Thread(target=attempt, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def login(server, email, auth=b"a" * 32):
    status, _, body = server.call("POST", "/v1/login",
                                  {"auth": b64(auth), "email": email})
    assert status == 200, body
    return json.loads(body)["token"]
