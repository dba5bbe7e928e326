"""Two ks-server instances on one PostgreSQL database, as behind a load
balancer: clients push to both at once; and a serve that starts before its
database answers. Runs when KS_SERVER_TEST_PG is set (the suite sets it
inside a throwaway cluster made by pg_virtualenv)."""
import json
import os
import socket
import subprocess
import threading
import time
import uuid

import pytest

from server_process import (ServerProcess, login, open_account,
                            race_wrong_logins, version)
from sync_server import parse_time_ns

pytestmark = pytest.mark.skipif(
    not os.environ.get("KS_SERVER_TEST_PG") or os.environ.get("KS_WINE"),
    reason="PostgreSQL tests skipped: KS_SERVER_TEST_PG is not set (make test "
           "runs them in a throwaway cluster through pg_virtualenv)")

EMAIL = "me@example.com"


@pytest.fixture
def two_instances(tmp_path):
    name = "ks_e2e_" + uuid.uuid4().hex[:12]
    subprocess.run(["createdb", name], check=True)
    url = f"postgresql:///{name}"
    servers = []
    try:
        for i in range(2):
            home = tmp_path / f"instance{i}"
            home.mkdir()
            # Room for a race's connections from the one address.
            servers.append(ServerProcess(home, "--db", url, "--open-registration",
                                         "--max-per-address", "256"))
        yield servers
    finally:
        for s in servers:
            code, err = s.stop()
            assert code == 0, err
        subprocess.run(["dropdb", "--force", name], check=False)


def forward(listener, to):
    """Accepts on listener and pipes each connection to the address to."""
    def pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        finally:
            b.close()
            a.close()

    def serve():
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(to)
            threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
            threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()


def test_serve_starts_before_its_database(tmp_path):
    """The database's port answers only some time after serve starts: serve
    answers meanwhile, health checks with 503, and takes the database as
    soon as it answers."""
    name = "ks_e2e_" + uuid.uuid4().hex[:12]
    subprocess.run(["createdb", name], check=True)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    home = tmp_path / "home"
    home.mkdir()
    s = ServerProcess(home, "--db", f"postgresql://127.0.0.1:{port}/{name}",
                      "--open-registration")
    try:
        status, _, body = s.call("GET", "/healthz")
        assert (status, body) == (503, b"the database does not answer")
        listener.listen()
        forward(listener, (os.environ.get("PGHOST", "localhost"),
                           int(os.environ.get("PGPORT", "5432"))))
        deadline = time.monotonic() + 20
        while s.call("GET", "/healthz")[0] != 200:
            assert time.monotonic() < deadline, "the database was not taken"
            time.sleep(0.1)
        open_account(s, EMAIL)
    finally:
        code, err = s.stop()
        listener.close()
        subprocess.run(["dropdb", "--force", name], check=False)
    assert code == 0, err
    assert "database open" in err


def test_racing_wrong_logins_on_two_instances_get_no_more_checks_than_the_limit(
        two_instances):
    open_account(two_instances[0], EMAIL)
    statuses = race_wrong_logins(two_instances, EMAIL)
    assert sorted(set(statuses)) == [401, 429], statuses
    assert statuses.count(401) == 10


def entry_id(i):
    return f"{i:024x}"


def test_concurrent_pushes_to_two_instances(two_instances):
    one, two = two_instances
    open_account(one, EMAIL)
    # Tokens live in the database: either instance takes them.
    tokens = [login(one, EMAIL), login(two, EMAIL)]
    assert two.call("GET", "/v1/versions", token=tokens[0])[0] == 200

    per_client, clients = 15, 6
    results = []
    lock = threading.Lock()

    def client(c):
        server = two_instances[c % 2]
        token = tokens[c % 2]
        for n in range(1, per_client + 1):
            status, _, body = server.call(
                "PUT", "/v1/versions", version(entry_id(c), n, bytes([c, n]) * 24),
                token=token)
            with lock:
                results.append((status, body))

    def contender(c):
        # Both instances are offered the same slot with different blobs.
        server = two_instances[c % 2]
        status, _, _ = server.call("PUT", "/v1/versions",
                                   version(entry_id(999), 1, bytes([c]) * 48),
                                   token=tokens[c % 2])
        with lock:
            results.append((status, b"contender"))

    threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    threads += [threading.Thread(target=contender, args=(c,)) for c in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    stored = [r for r in results if r[1] != b"contender"]
    assert all(status == 200 for status, _ in stored), stored
    contested = sorted(status for status, body in results if body == b"contender")
    assert contested == [200, 409]

    status, _, body = one.call("GET", "/v1/versions", token=tokens[0])
    assert status == 200
    listed = json.loads(body)
    assert len(listed) == clients * per_client + 1
    times = [v["serverTime"] for v in listed]
    assert len(set(times)) == len(times)
    # Listed in server-time order (compared as instants: the text drops
    # trailing zeros of the fraction).
    ns = [parse_time_ns(t) for t in times]
    assert ns == sorted(ns)
    assert all(t.endswith("Z") for t in times)
    # Each reply's server time is the one the pull lists.
    acked = {(v["entryId"], v["n"]): v["serverTime"]
             for v in (json.loads(b) for s, b in stored)}
    assert all(acked[(v["entryId"], v["n"])] == v["serverTime"]
               for v in listed if v["entryId"] != entry_id(999))
