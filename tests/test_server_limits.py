"""ks-server under the abuse it must stand, end to end on loopback
addresses (another client binds 127.0.0.2 and up): silent sockets from one
address, pulls nobody reads, an attacker's wrong keys for the owner's email
while the real ks syncs, wrong logins that race, and body heads whose
bodies never come."""
import http.client
import json
import resource
import socket
import ssl
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import ON_WINE
from server_process import (ServerProcess, b64, open_account,
                            race_wrong_logins, self_signed, version)
from server_fixtures import device, open_server  # noqa: F401

# The server and the ks that talks to it here are Linux programs.
pytestmark = pytest.mark.skipif(ON_WINE, reason="ks-server is built for Linux only")

EMAIL = "me@example.com"
ID = "0123456789abcdef01234567"


def healthz_from(server, source, context=None):
    """GET /healthz on a fresh connection from the loopback address source:
    (status, seconds taken)."""
    start = time.monotonic()
    if context is None:
        conn = http.client.HTTPConnection(server.host, server.port, timeout=30,
                                          source_address=(source, 0))
    else:
        conn = http.client.HTTPSConnection(server.host, server.port, timeout=30,
                                           source_address=(source, 0),
                                           context=context)
    try:
        conn.request("GET", "/healthz")
        status = conn.getresponse().status
    finally:
        conn.close()
    return status, time.monotonic() - start


@pytest.mark.parametrize("tls", [False, True], ids=["http", "tls"])
def test_silent_sockets_from_one_address_keep_no_one_out(tmp_path, tls):
    """Far more silent connections from one address than it may hold: its
    idle ones give way, so a new client, from there or elsewhere, is served
    at once."""
    home = tmp_path / "home"
    home.mkdir()
    args, context = [], None
    if tls:
        cert, key = self_signed(home)
        args = ["--tls-cert", str(cert), "--tls-key", str(key)]
        context = ssl.create_default_context(cafile=str(cert))
        context.check_hostname = False
    # More than the server's cap on connections in all (1,024).
    count = 1100
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count + 100:
        pytest.skip(f"the open-file limit ({hard}) is too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 100), hard))
    s = ServerProcess(home, "--db", f"sqlite:{home}/server.db", *args)
    silent = []
    try:
        for _ in range(count):
            c = socket.socket()
            c.bind(("127.0.0.2", 0))
            c.connect((s.host, s.port))
            silent.append(c)
        for source in ("127.0.0.1", "127.0.0.2"):
            status, took = healthz_from(s, source, context)
            assert status == 200
            assert took < 5, (source, took)
    finally:
        for c in silent:
            c.close()
        assert s.stop()[0] == 0


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def test_unread_pulls_hold_little_memory(open_server):
    """Pulls of a 20 MiB reply that their clients do not read: the server
    writes each as the client takes it, so it holds about a page per
    connection, and gives the memory back once they close."""
    s = open_server
    with open(f"/proc/{s.proc.pid}/maps") as maps:
        if "libasan" in maps.read():
            pytest.skip("AddressSanitizer keeps freed memory in quarantine: "
                        "the server's RSS says nothing of what it holds")
    token = open_account(s, EMAIL)
    for b in range(8):
        batch = [version(f"{b:012x}{i:012x}", 1, bytes([b, i]) * 20000)
                 for i in range(64)]
        status, _, body = s.call("POST", "/v1/versions/batch", batch, token=token)
        assert status == 200, body[:200]
    request = (f"GET /v1/versions HTTP/1.1\r\nHost: x\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode()
    before = rss_mib(s.proc.pid)
    pulls = []
    try:
        for _ in range(40):
            c = socket.socket()
            # A small window, so that the system's buffers hold little of
            # the reply and the rest waits in the server.
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            c.connect((s.host, s.port))
            c.sendall(request)
            pulls.append(c)
        peak = before
        for _ in range(10):
            time.sleep(0.1)
            peak = max(peak, rss_mib(s.proc.pid))
        assert peak - before < 60, (before, peak)
        # What was held back is all there once read.
        reply = http.client.HTTPResponse(pulls[0])
        reply.begin()
        listed = json.loads(reply.read())
        assert len(listed) == 8 * 64
    finally:
        for c in pulls:
            c.close()
    after = before
    for _ in range(20):
        time.sleep(0.1)
        after = rss_mib(s.proc.pid)
        if after - before < 20:
            break
    assert after - before < 20, (before, peak, after)


def test_an_attackers_failures_do_not_stop_the_owners_sync(open_server, tmp_path):
    """Wrong keys for the owner's email from other addresses refuse those
    addresses, and only hold the owner's logins back a little: the real ks
    goes on syncing."""
    s = open_server
    a = device(tmp_path, "a")
    a.ok("init", "--email", EMAIL, "--server", s.url, "--register-code", "x")
    a.ok("add", "github", input="pw\n")
    wrong = {"auth": b64(b"w" * 32), "email": EMAIL}
    for source in ("127.0.0.2", "127.0.0.3"):
        # At once: the answers held back are held back together.
        with ThreadPoolExecutor(15) as pool:
            statuses = list(pool.map(
                lambda _: s.call("POST", "/v1/login", wrong, source=source)[0],
                range(15)))
        assert sorted(statuses) == [401] * 10 + [429] * 5, (source, statuses)
    start = time.monotonic()
    assert a.ok("sync").out == "pushed 0, pulled 0\n"
    assert time.monotonic() - start < 15


def test_racing_wrong_logins_get_no_more_checks_than_the_limit(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    # Room for every attempt's connection from the one address.
    s = ServerProcess(home, "--db", f"sqlite:{home}/server.db", "--open-registration",
                      "--max-per-address", "256")
    try:
        open_account(s, EMAIL)
        statuses = race_wrong_logins([s], EMAIL)
        assert sorted(set(statuses)) == [401, 429], statuses
        assert statuses.count(401) == 10
    finally:
        assert s.stop()[0] == 0


def test_declared_bodies_that_never_come_starve_no_one(open_server):
    """Batch heads that declare 64 MiB and send nothing: their address and
    account get a quarter of the body budget, and everyone else goes on."""
    s = open_server
    token = open_account(s, EMAIL)
    head = (b"POST /v1/versions/batch HTTP/1.1\r\nHost: x\r\n"
            b"Authorization: Bearer %s\r\nContent-Length: 67108864\r\n"
            b"Expect: 100-continue\r\n\r\n" % token.encode())
    held = []
    try:
        for _ in range(4):
            c = socket.socket()
            c.bind(("127.0.0.2", 0))
            c.connect((s.host, s.port))
            c.sendall(head)
            held.append((c, c.recv(65536)))
        replies = [reply.split(b"\r\n")[0] for _, reply in held]
        assert replies == [b"HTTP/1.1 100 Continue"] + [
            b"HTTP/1.1 503 Service Unavailable"] * 3, replies
        start = time.monotonic()
        other = open_account(s, "other@example.com")
        assert s.call("PUT", "/v1/versions", version(ID, 1, b"b" * 48),
                      token=other)[0] == 200
        assert time.monotonic() - start < 5
    finally:
        for c, _ in held:
            c.close()
