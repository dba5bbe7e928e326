"""The server-backed commands against the scriptable sync server: two devices
of one account, offline edits and their merge, refused and lost pushes,
deadlines, master-password changes and the wire form of every request."""
import json
import re
import socket
import time

import pytest

from conftest import MASTER, Ks
from sync_fixtures import EMAIL
from sync_server import SyncServer, b64, parse_time_ns

ID_LINE = re.compile(r"^([0-9a-f]{24}) v(\d+)\n")
WARNING = "warning: sync failed (changes kept locally): "
HINT = " (if the master password was changed on another device, run 'ks login' here)"
NEW_MASTER = "a new master password"
CONFLICT = ('warning: "{0}" was also changed on another device; both versions are '
            "kept (ks history {0})\n")
WAIT_HINT = ("hint: the server did not answer; after 'ks unlock' reads no longer wait "
             "for it, and KS_OFFLINE=1 skips sync\n")
FAST = {"KS_TEST_TIME_SCALE": "0.05"}  # 20 s -> 1 s, 30 s -> 1.5 s


def add(dev, name, *flags, pw="pw", env=None):
    r = dev("add", name, *flags, input=pw + "\n", env=env)
    assert r.code == 0, r
    m = ID_LINE.match(r.out)
    assert m, r
    return m.group(1), r


def notes(dev, name, env=None):
    """The notes of every version of an entry, in ascending number."""
    out = dev.ok("history", name, "--show", env=env).out
    return re.findall(r"^  notes: (.*)$", out, re.M)


def vault_doc(dev):
    return json.loads(dev.vault.read_text())


def local_version(dev, entry_id, n):
    for v in vault_doc(dev)["versions"] or []:
        if v["entryId"] == entry_id and v["n"] == n:
            return v
    return None


def go_offline(server):
    return server.inject(status=503, body=b"down for maintenance")


def offline_warning(server):
    return f"{WARNING}POST {server.url}/v1/login: 503 down for maintenance\n"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_two_devices_editing_one_entry_offline_keep_every_edit(devices):
    a, b, server = devices.a, devices.b, devices.server
    gid, _ = add(a, "github", "--notes", "first")
    assert b.ok("sync").out == "pushed 0, pulled 1\n"

    go_offline(server)
    for dev, text in ((a, "from-a"), (b, "from-b")):
        r = dev("edit", "github", "--notes", text)
        assert r.code == 0 and r.out == f"{gid} v2\n", r
        assert r.err == offline_warning(server)
    server.clear_rules()

    assert a.ok("sync").out == "pushed 1, pulled 0\n"
    # B's edit lost its number to A's: B is told, once.
    r = b.ok("sync")
    assert (r.out, r.err) == ("pushed 1, pulled 1\n", CONFLICT.format("github"))
    assert a.ok("sync").out == "pushed 0, pulled 1\n"

    history_a = a.ok("history", "github", "--show").out
    assert history_a == b.ok("history", "github", "--show").out
    assert re.findall(r"^v(\d+) \S+(.*)$", history_a, re.M) == [
        ("1", ""), ("2", "  (concurrent with v3)"), ("3", "  (concurrent with v2)")]
    records = json.loads(a.ok("history", "github", "--json").out)
    assert [r.get("concurrentWith") for r in records] == [None, 3, 2]
    assert "concurrentWith" not in json.loads(a.ok("get", "github", "--json").out)
    assert notes(a, "github") == ["first", "from-a", "from-b"]
    # The server's copy holds the contested slot on both devices; B's edit
    # went to the next number and reached the server.
    for n in (1, 2, 3):
        on_server = server.version(gid, n)["blob"]
        assert local_version(a, gid, n)["blob"] == on_server
        assert local_version(b, gid, n)["blob"] == on_server


@pytest.mark.parametrize("reverse", [False, True], ids=["ascending", "descending"])
def test_displaced_edits_are_reappended_in_reply_order(devices, reverse):
    a, b, server = devices.a, devices.b, devices.server
    eid, _ = add(a, "e", "--notes", "1")
    b.ok("sync")
    go_offline(server)
    b.ok("edit", "e", "--notes", "b2")
    b.ok("edit", "e", "--notes", "b3")
    server.clear_rules()
    a.ok("edit", "e", "--notes", "a2")
    a.ok("edit", "e", "--notes", "a3")

    listed = [server.version(eid, 2), server.version(eid, 3)]
    server.pull_list = listed[::-1] if reverse else listed
    assert b.ok("sync").out == "pushed 2, pulled 2\n"
    server.pull_list = None
    want = ["1", "a2", "a3"] + (["b3", "b2"] if reverse else ["b2", "b3"])
    assert notes(b, "e") == want
    assert notes(a, "e") == want


def test_acknowledged_version_is_never_replaced(devices):
    a, server = devices.a, devices.server
    eid, _ = add(a, "e", "--notes", "mine")
    fid, _ = add(a, "f")
    rival = dict(server.version(eid, 1), blob=server.version(fid, 1)["blob"],
                 serverTime="2099-01-01T00:00:00+02:00")
    server.pull_list = [rival]
    assert a.ok("sync").out == "pushed 0, pulled 0\n"
    server.pull_list = None
    assert local_version(a, eid, 1)["blob"] == server.version(eid, 1)["blob"]
    assert notes(a, "e") == ["mine"]
    assert vault_doc(a)["cursor"] == "2099-01-01T00:00:00+02:00"


def test_lost_push_reply_adopts_the_server_time(devices):
    a, server = devices.a, devices.server
    # Twice: libcurl sends a request once more on a fresh connection when a
    # reused one closes without any reply.
    server.inject(method="PUT", path="/v1/versions", action="lose_reply", times=2)
    r = a("add", "e", input="pw\n")
    assert r.code == 0, r
    eid = ID_LINE.match(r.out).group(1)
    assert r.err.startswith(
        f'Password for entry: {WARNING}push {eid} v1 (run sync again to resolve): '
        f'Put "{server.url}/v1/versions": '), r
    assert local_version(a, eid, 1)["serverTime"] == "0001-01-01T00:00:00Z"
    assert server.version(eid, 1) is not None

    server.clear_rules()
    server.clear_requests()
    assert a.ok("sync").out == "pushed 0, pulled 0\n"
    assert server.recorded("PUT") == []
    assert (parse_time_ns(local_version(a, eid, 1)["serverTime"]) ==
            parse_time_ns(server.version(eid, 1)["serverTime"]))


def test_push_failure_halfway_is_finished_by_the_next_sync(devices):
    a, b, server = devices.a, devices.b, devices.server
    go_offline(server)
    ids = [add(b, f"x{i}")[0] for i in range(3)]
    server.clear_rules()
    server.inject(method="PUT", path="/v1/versions", status=500, body=b"boom\n",
                  skip=1, times=1)
    r = b("sync")
    assert r.code == 1 and r.out == ""
    assert r.err == (f"ks: push {ids[1]} v1 (run sync again to resolve): "
                     f"PUT {server.url}/v1/versions: 500 boom\n")
    times = [local_version(b, i, 1)["serverTime"] for i in ids]
    assert times[0] != "0001-01-01T00:00:00Z"
    assert times[1:] == ["0001-01-01T00:00:00Z"] * 2
    assert b.ok("sync").out == "pushed 2, pulled 0\n"
    assert [line.split()[1] for line in a.ok("list").out.splitlines()] == ["x0", "x1", "x2"]


@pytest.mark.parametrize("batch", [None, 2])
def test_pushes_go_in_batches_only_when_offered(devices, batch):
    a, b, server = devices.a, devices.b, devices.server
    go_offline(server)
    ids = [add(b, f"x{i}")[0] for i in range(3)]
    server.clear_rules()
    server.clear_requests()
    server.push_batch = batch
    assert b.ok("sync").out == "pushed 3, pulled 0\n"
    puts = server.recorded("PUT", "/v1/versions")
    batches = server.recorded("POST", "/v1/versions/batch")
    if batch is None:
        assert [r.json()["entryId"] for r in puts] == ids
        assert batches == []
    else:
        assert puts == []
        assert [[v["entryId"] for v in r.json()] for r in batches] == [ids[:2], ids[2:]]
    assert [v["entryId"] for v in server.versions] == ids
    for i in ids:
        assert (parse_time_ns(local_version(b, i, 1)["serverTime"]) ==
                parse_time_ns(server.version(i, 1)["serverTime"]))
    assert [line.split()[1] for line in a.ok("list").out.splitlines()] == ["x0", "x1", "x2"]


def test_refusal_in_a_batch_keeps_what_the_batch_stored(devices):
    a, b, server = devices.a, devices.b, devices.server
    ids = [add(a, f"x{i}")[0] for i in range(3)]
    b.ok("sync")
    go_offline(server)
    for i in range(3):
        b.ok("edit", f"x{i}", "--notes", "from-b")
    server.clear_rules()
    # Device A's edit already holds the second entry's next slot.
    a.ok("edit", "x1", "--notes", "from-a")
    server.push_batch = 1000
    server.pull_list = []
    r = b("sync")
    assert r.code == 1 and r.out == ""
    assert r.err == (f"ks: push {ids[1]} v2 (run sync again to resolve): "
                     f"POST {server.url}/v1/versions/batch: 409 version exists "
                     f"with another blob\n")
    zero = "0001-01-01T00:00:00Z"
    assert [local_version(b, i, 2)["serverTime"] == zero for i in ids] == [False, True, False]
    # The next pull hands the slot over; the edit moves up and is pushed.
    server.pull_list = None
    assert b.ok("sync").out == "pushed 1, pulled 1\n"
    assert server.version(ids[1], 3) is not None


def test_local_only_vault_makes_no_network_access(ks, devices):
    # Every HTTP request of ks would go to this catcher, as a proxy.
    catcher = SyncServer().start()
    try:
        proxy = {name: catcher.url for name in
                 ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY")}
        # The catcher does see the traffic of a server-backed vault...
        devices.a.ok("list", env=proxy)
        assert [r.target for r in catcher.requests][:1] == [f"{devices.server.url}/v1/login"]
        catcher.clear_requests()
        # ...and none of a local-only one.
        r = ks("add", "x", input="pw\n", env=proxy)
        assert r.code == 0 and r.err == "Password for entry: ", r
        assert ks.ok("list", env=proxy).err == ""
        r = ks("sync", env=proxy)
        assert (r.code, r.out, r.err) == (1, "", "ks: local-only vault: nothing to sync\n")
        assert catcher.requests == []
    finally:
        catcher.stop()


def test_passwd_then_relogin_keeps_unsynced_local_edits(devices):
    a, b, server = devices.a, devices.b, devices.server
    add(a, "before")
    r = a.ok("passwd", env={"KS_NEW_MASTER": NEW_MASTER})
    assert r.out == "master password changed; run 'ks login' on your other devices\n"
    new = {"KS_MASTER": NEW_MASTER}
    assert a("list").code == 1  # the old master password no longer opens A

    mine, r = add(b, "made-on-b")
    assert r.err == (f"Password for entry: {WARNING}POST {server.url}/v1/login: 401 "
                     f"{HINT}\n")
    r = b.ok("login", "--email", EMAIL, "--server", server.url, env=new)
    assert r.out == f"vault synced to {b.vault}\n"
    assert r.err == ""
    assert server.version(mine, 1) is not None
    names = [line.split()[1] for line in a.ok("list", env=new).out.splitlines()]
    assert names == ["before", "made-on-b"]
    assert b.ok("list", env=new).err == ""
    assert vault_doc(b)["header"] == vault_doc(a)["header"]


def test_autosync_gives_up_at_its_deadline(devices):
    a, server = devices.a, devices.server
    server.inject(path="/v1/login", action="pass", delay=60)
    start = time.monotonic()
    eid, r = add(a, "x", env=FAST)
    took = time.monotonic() - start
    assert r.err == (f'Password for entry: {WARNING}Post "{server.url}/v1/login": '
                     "context deadline exceeded\n")
    assert 1.0 <= took < 10, took
    assert local_version(a, eid, 1) is not None
    # A read that waited also says how not to wait; a write does not.
    r = a("list", env=FAST)
    assert r.err == (f'{WARNING}Post "{server.url}/v1/login": context deadline exceeded\n'
                     + WAIT_HINT), r


def test_sync_is_bounded_by_the_exchange_limit(devices):
    a, server = devices.a, devices.server
    server.inject(path="/v1/login", action="pass", delay=60)
    start = time.monotonic()
    r = a("sync", env=FAST)
    took = time.monotonic() - start
    assert (r.code, r.out) == (1, "")
    assert r.err == f'ks: Post "{server.url}/v1/login": Timeout was reached\n'
    assert 1.5 <= took < 10, took


def test_passwd_deadline_covers_the_password_call(devices):
    a, server = devices.a, devices.server
    before = a.vault.read_bytes()
    server.inject(path="/v1/password", action="pass", delay=60)
    r = a("passwd", env=dict(FAST, KS_NEW_MASTER=NEW_MASTER))
    assert (r.code, r.out) == (1, ""), r
    assert r.err == f'ks: Post "{server.url}/v1/password": context deadline exceeded\n'
    assert a.vault.read_bytes() == before


def test_cursor_in_another_offset_travels_escaped(devices):
    a, server = devices.a, devices.server
    server.time_offset_minutes = 120
    eid, _ = add(a, "e")
    a.ok("sync")  # pulls e back: the cursor takes its +02:00 server time
    cursor = vault_doc(a)["cursor"]
    assert cursor.endswith("+02:00") and cursor == server.version(eid, 1)["serverTime"]
    server.clear_requests()
    a.ok("sync")
    (pull,) = server.recorded("GET", "/v1/versions")
    m = re.fullmatch(r"after=(\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d(?:\.\d*[1-9])?)%2B02%3A00",
                     pull.query)
    assert m, pull.query
    after = m.group(1).replace("%3A", ":") + "+02:00"
    assert parse_time_ns(cursor) - parse_time_ns(after) == 60 * 10**9


def test_wire_form_of_every_operation(sync_server, tmp_path):
    server = sync_server
    a = Ks(tmp_path / "a", tmp_path / "a" / "vault.json")
    b = Ks(tmp_path / "b", tmp_path / "b" / "vault.json")
    a.ok("init", "--email", EMAIL, "--server", server.url, "--register-code", "c0de")
    b.ok("login", "--email", EMAIL, "--server", server.url)
    add(a, "e")
    a.ok("passwd", env={"KS_NEW_MASTER": NEW_MASTER})

    b64 = r'"[A-Za-z0-9+/]{43}="'
    header = (r'\{"email":"me@example\.com","kdf":\{"salt":"[A-Za-z0-9+/]{22}==",'
              r'"time":3,"memKiB":65536,"threads":4\},"wrappedKey":"[A-Za-z0-9+/]{96}"\}')
    want_body = {
        "/v1/register": rf'\{{"auth":{b64},"code":"c0de","header":{header}\}}',
        "/v1/login": rf'\{{"auth":{b64},"email":"me@example\.com"\}}',
        "/v1/password": rf'\{{"auth":{b64},"email":"me@example\.com","header":{header},'
                        rf'"old":{b64}\}}',
        "/v1/versions": r'\{"entryId":"[0-9a-f]{24}","n":1,"blob":"[A-Za-z0-9+/=]+",'
                        r'"createdAt":"[^"]+Z","serverTime":"0001-01-01T00:00:00Z"\}',
    }
    seen = set()
    for r in server.requests:
        seen.add((r.method, r.path))
        for name in ("Content-Type", "Accept", "Expect", "Cookie"):
            assert not r.has_header(name), (name, r)
        bearer = r.path == "/v1/versions"
        assert r.has_header("Authorization") == bearer, r
        if bearer:
            assert re.fullmatch(r"Bearer [0-9a-f]{32}", r.header("Authorization"))
        if r.method == "GET":
            assert r.body == b"" and not r.has_header("Content-Length")
        else:
            assert re.fullmatch(want_body[r.path], r.body.decode()), r
            assert r.header("Content-Length") == str(len(r.body))
    assert seen == {("POST", "/v1/register"), ("GET", "/v1/prelogin"),
                    ("POST", "/v1/login"), ("GET", "/v1/versions"),
                    ("PUT", "/v1/versions"), ("POST", "/v1/password")}
    assert server.recorded("GET", "/v1/prelogin")[0].target == \
        "/v1/prelogin?email=me%40example.com"


def test_prelogin_escapes_the_email_byte_by_byte(sync_server, ks_novault):
    r = ks_novault("login", "--email", "a+b c@é.org", "--server", sync_server.url)
    assert r.code == 1
    assert r.err == (f"ks: GET {sync_server.url}/v1/prelogin?email=a%2Bb+c%40%C3%A9.org: "
                     "404 no such account\n")
    assert not ks_novault.vault.exists()


def test_offline_skips_every_automatic_sync(devices):
    a, b, server = devices.a, devices.b, devices.server
    server.clear_requests()
    off = {"KS_OFFLINE": "1"}
    _, r = add(a, "github", env=off)
    assert r.err == "Password for entry: "
    a.ok("list", env=off)
    a.ok("get", "github", env=off)
    assert server.recorded() == []
    r = a("sync", env=off, unset=["KS_MASTER"])
    assert (r.code, r.out, r.err) == (1, "", "ks: not synchronising: KS_OFFLINE is 1\n")
    assert server.recorded() == []
    # Any other value leaves synchronisation on.
    a.ok("list", env={"KS_OFFLINE": "yes"})
    assert b.ok("sync").out == "pushed 0, pulled 1\n"


def test_init_registration_failure_keeps_the_file_and_can_be_retried(sync_server, tmp_path):
    server = sync_server
    server.required_code = "right"
    dev = Ks(tmp_path / "h", tmp_path / "h" / "vault.json")
    refused = (f"ks: vault created locally at {dev.vault} but registration failed: "
               f"POST {server.url}/v1/register: 403 bad registration code "
               "(run the same ks init again to retry)\n")
    r = dev("init", "--email", EMAIL, "--server", server.url, "--register-code", "wrong")
    assert (r.code, r.out, r.err) == (1, "", refused)
    assert vault_doc(dev)["server"] == server.url
    before = dev.vault.read_bytes()
    # Syncing it instead says what to do, not to log in.
    r = dev("sync")
    assert r.err == (f"ks: this vault was never registered on {server.url}: "
                     "run the same ks init again to retry\n"), r
    # Another account or server, or a local vault: the path is taken, and
    # that is said before any password is asked for.
    for flags in (["--email", EMAIL, "--server", server.url + "/other"],
                  ["--email", "other@example.com", "--server", server.url],
                  ["--email", EMAIL, "--local"]):
        r = dev("init", *flags, unset=["KS_MASTER"])
        assert r.err == f"ks: {dev.vault} already exists\n", r
    # A retry asks once, for the password that opens the vault.
    r = dev("init", "--email", EMAIL, "--server", server.url, input=MASTER + "\n",
            unset=["KS_MASTER"])
    assert (r.code, r.err) == (1, "Master password: " + refused), r
    r = dev("init", "--email", EMAIL, "--server", server.url, "--register-code", "right",
            env={"KS_MASTER": "wrong"})
    assert r.err == "ks: decryption failed (wrong master password or corrupt data)\n"
    # The same account again retries the registration with the same file.
    r = dev("init", "--email", EMAIL.upper(), "--server", server.url + "/")
    assert (r.code, r.err) == (1, refused)
    r = dev("init", "--email", EMAIL, "--server", server.url, "--register-code", "right")
    assert (r.code, r.out, r.err) == (0, f"registered {dev.vault}\n", ""), r
    assert dev.vault.read_bytes() == before
    dev.ok("add", "x", "--gen", "8")
    assert dev.ok("sync").out == "pushed 0, pulled 0\n"
    # Once in touch with the server it is an ordinary existing vault.
    r = dev("init", "--email", EMAIL, "--server", server.url, "--register-code", "right")
    assert r.err == f"ks: {dev.vault} already exists\n"

    # The code defaults to KS_REGISTER_CODE.
    other = Ks(tmp_path / "o", tmp_path / "o" / "vault.json")
    r = other("init", "--email", "other@example.com", "--server", server.url,
              env={"KS_REGISTER_CODE": "right"})
    assert (r.code, r.out) == (0, f"created {other.vault}\n"), r
    assert server.recorded("POST", "/v1/register")[-1].json()["code"] == "right"


def test_login_refusals(devices, ks, tmp_path):
    b, server = devices.b, devices.server
    r = b("login", "--email", EMAIL)
    assert r.err == "ks: need --email and exactly one of --server / --local\n"
    r = ks("login", "--email", EMAIL, "--local")
    assert r.err == f"ks: {ks.vault} is a local-only vault; nothing to log in to\n"

    server.clear_requests()
    before = b.vault.read_bytes()
    for server_arg, email in ((f"http://127.0.0.1:{closed_port()}", EMAIL),
                              (server.url, "someone@example.com")):
        r = b("login", "--email", email, "--server", server_arg)
        assert (r.code, r.err) == (
            1, f"ks: {b.vault} belongs to {EMAIL} at {server.url}\n"), r
    assert server.requests == []
    assert b.vault.read_bytes() == before

    fresh = Ks(tmp_path / "new", tmp_path / "new" / "vault.json")
    r = fresh("login", "--email", EMAIL, "--server", server.url,
              env={"KS_MASTER": "wrong " + MASTER})
    assert (r.code, r.err) == (1, f"ks: POST {server.url}/v1/login: 401 \n")
    assert not fresh.vault.exists()

    # Trailing slash and letter case do not matter; the stored URL is used.
    r = b.ok("login", "--email", " ME@example.com", "--server", server.url + "/")
    assert r.out == f"vault synced to {b.vault}\n"
    assert vault_doc(b)["server"] == server.url


def test_unreachable_server_only_warns(devices):
    a = devices.a
    url = f"http://127.0.0.1:{closed_port()}"
    doc = vault_doc(a)
    doc["server"] = url
    a.vault.write_text(json.dumps(doc))
    eid, r = add(a, "x")
    assert r.err == (f"Password for entry: {WARNING}Post \"{url}/v1/login\": "
                     "Couldn't connect to server\n")
    assert local_version(a, eid, 1)["serverTime"] == "0001-01-01T00:00:00Z"
    r = a("sync")
    assert r.code == 1 and r.err == f"ks: Post \"{url}/v1/login\": Couldn't connect to server\n"
