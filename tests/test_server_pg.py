"""Two ks-server instances on one PostgreSQL database, as behind a load
balancer: clients push to both at once. Runs when KS_SERVER_TEST_PG is set
(the suite sets it inside a throwaway cluster made by pg_virtualenv)."""
import json
import os
import subprocess
import threading
import uuid

import pytest

from server_process import ServerProcess, login, open_account, version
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
            servers.append(ServerProcess(home, "--db", url, "--open-registration"))
        yield servers
    finally:
        for s in servers:
            code, err = s.stop()
            assert code == 0, err
        subprocess.run(["dropdb", "--force", name], check=False)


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
