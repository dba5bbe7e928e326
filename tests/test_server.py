"""ks-server end to end: two devices of one account through the real ks,
the command line and its refusals, the request log, the metrics listener,
bad input on the wire, TLS and the suites it takes, backups and stopping
on a signal. What it stands under abuse is in test_server_limits.py."""
import http.client
import json
import re
import signal
import socket
import sqlite3
import ssl
import stat
import subprocess
from urllib.parse import urlsplit

import pytest

from conftest import ON_WINE
from server_process import (ServerProcess, b64, open_account,
                            run_server_command, self_signed, version)
from server_fixtures import device, open_server  # noqa: F401

# The server and the ks that talks to it here are Linux programs.
pytestmark = pytest.mark.skipif(ON_WINE, reason="ks-server is built for Linux only")

EMAIL = "me@example.com"
NEW_MASTER = "a new master password"
HINT = "(if the master password was changed on another device, run 'ks login' here)"
ID = "0123456789abcdef01234567"


@pytest.fixture
def server(tmp_path):
    home = tmp_path / "server-home"
    home.mkdir()
    s = ServerProcess(home, "--db", f"sqlite:{home}/server.db")
    s.home = home
    yield s
    code, err = s.stop()
    assert code == 0, err


def versions(dev):
    doc = json.loads(dev.vault.read_text())
    return sorted((v["entryId"], v["n"], v["blob"], v["serverTime"])
                  for v in doc["versions"] or [])


def notes(dev, name, env=None):
    out = dev.ok("history", name, "--show", env=env).out
    return re.findall(r"^  notes: (.*)$", out, re.M)


def test_two_devices_share_an_account(server, tmp_path):
    code = run_server_command(server.home, "invite", "--db",
                              f"sqlite:{server.home}/server.db")
    assert code.returncode == 0, code
    invite = code.stdout.decode()
    assert re.fullmatch(r"[0-9a-f]{32}\n", invite)

    a, b = device(tmp_path, "a"), device(tmp_path, "b")
    a.ok("init", "--email", EMAIL, "--server", server.url,
         "--register-code", invite.strip())
    # A URL typed with a trailing slash gives paths with two slashes.
    b.ok("login", "--email", EMAIL.upper(), "--server", server.url + "/")
    a.ok("add", "github", "--notes", "first", input="pw\n")
    # Every command syncs around its work: B's add pulls A's entry.
    b.ok("add", "mail", "--notes", "from-b", input="pw\n")
    # B edits the entry without having seen A's edit: the server keeps A's
    # as version 2 and B's edit moves to version 3.
    a.ok("edit", "github", "--notes", "from-a")
    b_edit = b("edit", "github", "--notes", "from-b")
    assert (b_edit.code, b_edit.err) == (
        0, 'warning: "github" was also changed on another device; both versions '
           "are kept (ks history github)\n"), b_edit
    assert a.ok("sync").out == "pushed 0, pulled 1\n"
    assert b.ok("sync").out == "pushed 0, pulled 0\n"
    assert versions(a) == versions(b)
    assert len(versions(a)) == 4
    assert notes(a, "github") == notes(b, "github") == ["first", "from-a", "from-b"]

    # A new master password on A: B's next command warns with the hint,
    # and `login` brings B back.
    assert a.ok("passwd", env={"KS_NEW_MASTER": NEW_MASTER}).code == 0
    r = b("list")
    assert r.code == 0, r
    assert f"/v1/login: 401 wrong email or auth key {HINT}" in r.err
    new = {"KS_MASTER": NEW_MASTER}
    b.ok("login", "--email", EMAIL, "--server", server.url + "/", env=new)
    r = b.ok("list", env=new)
    assert r.err == ""
    assert versions(a) == versions(b)


def test_attach_moves_a_local_vault_onto_the_server(server, ks, tmp_path):
    """A vault made with --local (the Quick start) becomes an account with
    all of its history; another device then logs in to it."""
    a = ks
    a.ok("add", "github", "--user", "ada", input="first\n")
    a.ok("edit", "github", "--password", input="second\n")
    a.ok("add", "mail", input="m\n")
    a.ok("rm", "mail")
    invite = run_server_command(server.home, "invite", "--db",
                                f"sqlite:{server.home}/server.db").stdout.decode().strip()

    local = a.vault.read_bytes()
    r = a("attach", "--server", server.url, "--register-code", "not-" + invite)
    assert r.code == 1 and r.err.startswith("ks: registration failed: POST "), r
    assert a.vault.read_bytes() == local

    r = a.ok("attach", "--server", server.url, "--register-code", invite)
    assert r.out == (f"attached {a.vault} to {server.url}: pushed 4\n"
                     f"other devices: ks login --email {EMAIL} --server {server.url}\n")
    assert json.loads(a.vault.read_text())["server"] == server.url
    assert all(v[3] for v in versions(a))  # every version acknowledged
    r = a("attach", "--server", server.url)
    assert (r.code, r.err) == (1, f"ks: the vault is already tied to {server.url}\n")

    b = device(tmp_path, "b")
    b.ok("login", "--email", EMAIL, "--server", server.url)
    assert versions(b) == versions(a)
    assert b.ok("get", "github", "--field", "password").out == "second\n"
    assert "mail" in b.ok("trash").out
    # From now on the two devices sync as any two do.
    b.ok("add", "bank", input="b\n")
    assert " bank " in a.ok("list").out


def test_command_line(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    r = run_server_command(home)
    assert r.returncode == 0
    assert r.stdout.decode().startswith("usage:\n")
    for args, text in [(["frob"], "unknown command"),
                       (["serve", "--nope"], "unknown flag"),
                       (["serve", "--listen", "nowhere"], "HOST:PORT"),
                       (["serve", "--tls-cert", "c.pem"], "go together"),
                       (["serve", "--listen", "0.0.0.0:0"], "without TLS"),
                       (["serve", "--max-per-address", "0"], "positive number"),
                       (["backup"], "FILE")]:
        r = run_server_command(home, *args)
        assert r.returncode == 2, (args, r)
        assert text in r.stderr.decode(), (args, r)
    # Nothing was made by the refusals.
    assert not (home / "data").exists()

    # The default database is made under the data home, private.
    s = ServerProcess(home)
    try:
        db = home / "data" / "kestrava" / "server.db"
        assert stat.S_IMODE(db.stat().st_mode) == 0o600
        assert stat.S_IMODE(db.parent.stat().st_mode) == 0o700
        second = run_server_command(home, "serve", "--listen", "127.0.0.1:0")
        assert second.returncode == 1
        assert "in use by another ks-server" in second.stderr.decode()
        # invite runs beside the serve.
        assert run_server_command(home, "invite").returncode == 0
    finally:
        code, err = s.stop(signal.SIGINT)
    assert code == 0, err


def test_log_lines_hold_no_query_or_secret(open_server):
    s = open_server
    token = open_account(s, "Secret@Example.com")
    assert s.call("GET", "/v1/prelogin?email=secret%40example.com")[0] == 200
    assert s.call("PUT", "/v1/versions", version(ID, 1, b"b" * 48),
                  token=token)[0] == 200
    assert s.call("GET", "/nowhere?x=1")[0] == 404
    code, err = s.stop()
    assert code == 0
    lines = err.splitlines()
    assert len(lines) == 5, err
    pattern = r"\d{4}-\d\d-\d\dT[\d:.]+Z (GET|POST|PUT) (\S+) (\d{3}) [\d.]+ms"
    routes = []
    for line in lines:
        m = re.fullmatch(pattern, line)
        assert m, line
        routes.append((m.group(1), m.group(2), m.group(3)))
    # A line is written once its reply went out, so lines of requests in
    # quick succession may swap.
    assert sorted(routes) == sorted([("POST", "/v1/register", "201"),
                                     ("POST", "/v1/login", "200"),
                                     ("GET", "/v1/prelogin", "200"),
                                     ("PUT", "/v1/versions", "200"),
                                     ("GET", "/nowhere", "404")])
    for secret in ("ecret", token, b64(b"a" * 32), b64(b"b" * 48), "?"):
        assert secret not in err


def test_metrics_only_on_their_own_listener(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    s = ServerProcess(home, "--db", f"sqlite:{home}/server.db", "--open-registration",
                      "--metrics-listen", ":0")
    try:
        line = s.proc.stdout.readline().decode()
        assert line.startswith("ks-server: metrics on http://127.0.0.1:"), line
        metrics = urlsplit(line.split()[-1])
        token = open_account(s, EMAIL)
        assert s.call("PUT", "/v1/versions", version(ID, 1, b"b" * 48),
                      token=token)[0] == 200
        assert s.call("GET", "/metrics")[0] == 404
        conn = http.client.HTTPConnection(metrics.hostname, metrics.port, timeout=30)
        conn.request("GET", metrics.path)
        r = conn.getresponse()
        body = r.read().decode()
        conn.close()
        assert r.status == 200
        assert 'ks_server_requests_total{route="/v1/login",code="200"} 1\n' in body
        assert "ks_server_versions_stored_total 1\n" in body
        assert "account" not in body
    finally:
        assert s.stop()[0] == 0


def raw_exchange(server, data):
    """Sends bytes on a fresh connection and returns all that came back. The
    server may refuse before all was sent and stop reading."""
    with socket.create_connection((server.host, server.port), timeout=30) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def test_bad_input_is_refused_and_serving_goes_on(server):
    refused = [
        (b"NOT HTTP AT ALL\r\n\r\n", 400),
        (b"POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
         413),
        (b"POST /v1/versions/batch HTTP/1.1\r\nHost: x\r\n"
         b"Content-Length: 67108865\r\n\r\n", 413),
        (b"POST /v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"10001\r\n" + b"x" * 65537 + b"\r\n0\r\n\r\n", 413),
        (b"GET /v1/versions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n\r\n",
         401),
        (b"PUT /v1/versions HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n{\"n\":",
         401),
    ]
    for data, status in refused:
        reply = raw_exchange(server, data)
        assert reply.startswith(b"HTTP/1.1 %d " % status), (data[:60], reply[:200])
    status, _, body = server.call("GET", "/healthz")
    assert (status, body) == (200, b"ok")
    status, headers, body = server.call("GET", "/v1/nothing")
    assert status == 404
    assert headers["Content-Type"] == "text/plain; charset=utf-8"


def test_versions_refuse_a_bad_token_before_the_body(open_server):
    """A 64 MiB batch declared without a good token is refused on its head
    alone: the body is never asked for or waited on."""
    token = open_account(open_server, EMAIL)
    head = (b"POST /v1/versions/batch HTTP/1.1\r\nHost: x\r\n"
            b"Content-Length: 67108864\r\n")
    cases = [(b"Expect: 100-continue\r\n", b"401", b"missing bearer token"),
             (b"Authorization: Bearer nope\r\n", b"401",
              b"unknown or expired token; log in again"),
             (b"Authorization: Bearer %s\r\nExpect: 100-continue\r\n"
              % token.encode(), b"100", b"")]
    for more, status, text in cases:
        with socket.create_connection((open_server.host, open_server.port),
                                      timeout=30) as s:
            s.sendall(head + more + b"\r\n")
            reply = s.recv(65536)
            if status == b"401":
                while chunk := s.recv(65536):
                    reply += chunk
        assert reply.startswith(b"HTTP/1.1 %s " % status), (more, reply)
        assert reply.endswith(b"\r\n\r\n" + text), (more, reply)
    assert open_server.call("GET", "/healthz")[0] == 200


def test_tls_and_backup(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    cert, key = self_signed(home)
    db = home / "server.db"
    s = ServerProcess(home, "--db", f"sqlite:{db}", "--tls-cert", str(cert),
                      "--tls-key", str(key), "--open-registration")
    try:
        assert s.url.startswith("https://127.0.0.1:")
        ctx = ssl.create_default_context(cafile=str(cert))
        ctx.check_hostname = False
        with socket.create_connection((s.host, s.port), timeout=30) as raw:
            with ctx.wrap_socket(raw) as tls:
                tls.sendall(b"GET //healthz HTTP/1.1\r\nHost: x\r\n"
                            b"Connection: close\r\n\r\n")
                reply = b""
                while chunk := tls.recv(4096):
                    reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b"\r\n\r\nok")

        # A backup while the server runs holds what was acknowledged.
        (home / "data").mkdir()
        plain = ServerProcess(home / "data", "--db", f"sqlite:{home}/other.db",
                              "--open-registration")
        try:
            token = open_account(plain, EMAIL)
            for n in range(1, 4):
                assert plain.call("PUT", "/v1/versions", version(ID, n, bytes([n]) * 48),
                                  token=token)[0] == 200
            copy = home / "copy.db"
            r = run_server_command(home, "backup", "--db", f"sqlite:{home}/other.db",
                                   str(copy))
            assert r.returncode == 0, r
        finally:
            assert plain.stop()[0] == 0
        assert stat.S_IMODE(copy.stat().st_mode) == 0o600
        with sqlite3.connect(copy) as c:
            assert c.execute("SELECT count(*) FROM versions").fetchone() == (3,)
    finally:
        assert s.stop()[0] == 0


def tls_server(home, names="IP:127.0.0.1"):
    home.mkdir()
    cert, _ = self_signed(home, names)
    return cert, ServerProcess(home, "--db", f"sqlite:{home}/server.db", "--tls-cert",
                               str(cert), "--tls-key", str(home / "key.pem"),
                               "--open-registration")


def test_a_private_certificate_is_trusted_through_ks_ca_file(tmp_path):
    cert, s = tls_server(tmp_path / "server")
    try:
        dev = device(tmp_path, "a")
        host = f"127.0.0.1:{s.port}"
        r = dev("init", "--email", EMAIL, "--server", s.url,
                env={"CURL_CA_BUNDLE": str(cert)})
        assert r.code == 1, r
        assert r.err == (
            f"ks: vault created locally at {dev.vault} but registration failed: "
            f'Post "{s.url}/v1/register": the TLS certificate of {host} is not '
            "trusted: it is self-signed (self-signed certificate); to trust it, "
            "set KS_CA_FILE to a PEM file of that certificate or of the CA that "
            "issued it (run the same ks init again to retry)\n")
        trust = {"KS_CA_FILE": str(cert)}
        r = dev("sync", env=trust)
        assert r.err == (f"ks: this vault was never registered on {s.url}: "
                         "run the same ks init again to retry\n")
        assert dev.ok("init", "--email", EMAIL, "--server", s.url,
                      env=trust).out == f"registered {dev.vault}\n"
        dev.ok("add", "bank", "--gen", "12", env=trust)
        assert dev.ok("sync", env=trust).out == "pushed 0, pulled 0\n"
        # Every file adds its roots; one that holds no certificate is named.
        other, _ = self_signed(tmp_path / "a")
        assert dev.ok("sync", env={"SSL_CERT_FILE": str(other), **trust}).err == ""
        not_pem = tmp_path / "server" / "server.db"
        for setting in ("KS_CA_FILE", "SSL_CERT_FILE"):
            r = dev("sync", env={setting: str(not_pem)})
            assert r.err == (f'ks: Post "{s.url}/v1/login": {setting}: {not_pem} '
                             "holds no PEM certificate\n"), r
    finally:
        assert s.stop()[0] == 0


def test_a_certificate_for_another_name_is_named(tmp_path):
    cert, s = tls_server(tmp_path / "server", names="DNS:sync.example.com")
    try:
        dev = device(tmp_path, "a")
        r = dev("init", "--email", EMAIL, "--server", s.url,
                env={"KS_CA_FILE": str(cert)})
        assert r.code == 1, r
        assert (f"the TLS certificate of 127.0.0.1:{s.port} is for another name ("
                in r.err), r
        assert "use a server URL with a name the certificate holds" in r.err, r
    finally:
        assert s.stop()[0] == 0


# What a client may offer, and whether the server takes it. The client side
# is opened up (security level 0) so that a refusal is the server's.
TLS_OFFERS = [
    (["-tls1_3"], True),
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True),
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"], True),
    (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], True),
    # Static RSA key exchange: no forward secrecy.
    (["-tls1_2", "-cipher", "AES128-GCM-SHA256:AES256-GCM-SHA384"], False),
    (["-tls1_2", "-cipher", "AES128-SHA:AES256-SHA:AES128-SHA256"], False),
    # Forward secret, but CBC with SHA-1 or SHA-256 MACs.
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA"], False),
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384"], False),
    (["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"], False),
    (["-tls1_1"], False),
]


def test_tls_takes_only_forward_secret_aead_suites(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    cert, key = self_signed(home)
    s = ServerProcess(home, "--db", f"sqlite:{home}/server.db", "--tls-cert", str(cert),
                      "--tls-key", str(key))
    try:
        for offer, taken in TLS_OFFERS:
            cipher = offer[offer.index("-cipher") + 1] if "-cipher" in offer else "DEFAULT"
            args = [a for a in offer if a not in ("-cipher", cipher)]
            r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{s.port}",
                                *args, "-cipher", cipher + "@SECLEVEL=0"],
                               input=b"", capture_output=True, timeout=30)
            out = r.stdout.decode("utf-8", "replace")
            # s_client prints a cipher of "(NONE)" when no handshake was made.
            agreed = re.search(r"Cipher is (\S+)", out)
            got = r.returncode == 0 and agreed and agreed.group(1) != "(NONE)"
            assert bool(got) == taken, (offer, out[-400:], r.stderr[-400:])
    finally:
        assert s.stop()[0] == 0


def test_stop_answers_requests_in_flight(server):
    """A request whose body is still arriving when SIGTERM comes is
    answered, and the server then exits 0."""
    body = json.dumps({"auth": b64(b"a" * 32), "email": EMAIL}).encode()
    with socket.create_connection((server.host, server.port), timeout=30) as c:
        c.sendall(b"POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                  % len(body) + body[:10])
        # Let the server read the head before the signal comes.
        assert server.call("GET", "/healthz")[0] == 200
        server.proc.send_signal(signal.SIGTERM)
        c.sendall(body[10:])
        reply = b""
        while chunk := c.recv(4096):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 401 "), reply
    assert b"Connection: close" in reply
    assert server.proc.wait(timeout=30) == 0
