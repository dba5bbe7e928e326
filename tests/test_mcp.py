"""ks-mcp end to end: start-up, the JSON-RPC loop over real pipes, and the
vault tools on a vault file that ks can read too."""
import json
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from conftest import (KS_BIN, KS_MCP_BIN, MASTER, check_wine_started, command, not_on_wine,
                      program_env, program_for)
from sync_fixtures import devices, sync_server_module, two_device_account  # noqa: F401

MAX_LINE = 1048575
INITIALIZE_REPLY = (
    b'{"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},'
    b'"protocolVersion":"2024-11-05","serverInfo":{"name":"kestrava","version":"0.1.0"}}}\n')
SAVED = re.compile(r"saved ([0-9a-f]{24}) version (\d+)")


def line(id, method, params=None):
    msg = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        msg["params"] = params
    return json.dumps(msg, separators=(",", ":")) + "\n"


def tool(id, tool_name, **arguments):
    return line(id, "tools/call", {"name": tool_name, "arguments": arguments})


class Served:
    """The outcome of one ks-mcp run."""

    def __init__(self, proc):
        self.code = proc.returncode
        self.raw = proc.stdout
        self.err = proc.stderr.decode("utf-8", "replace")
        self.replies = [json.loads(l) for l in proc.stdout.splitlines()]

    def by_id(self):
        return {json.dumps(r["id"]): r for r in self.replies}

    def __repr__(self):
        return f"Served(code={self.code}, raw={self.raw[:400]!r}, err={self.err!r})"


class Mcp:
    """Runs ks-mcp with HOME and KS_VAULT pointing into a temporary directory."""

    def __init__(self, home, vault):
        self.home = home
        self.vault = vault
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "KS_VAULT": str(vault),
            "KS_MASTER": MASTER,
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "KS_TEST_TIME_SCALE"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def environ(self, env=None, unset=()):
        e = dict(self.env)
        e.update(env or {})
        for name in unset:
            e.pop(name, None)
        return program_env(e)

    def __call__(self, *lines, env=None, unset=(), args=(), timeout=60):
        data = "".join(lines)
        if isinstance(data, str):
            data = data.encode()
        e = self.environ(env, unset)
        proc = subprocess.run(command(program_for(KS_MCP_BIN, e), *args), input=data,
                              capture_output=True, env=e, timeout=timeout)
        check_wine_started(proc)
        return Served(proc)

    def ok(self, *lines, **kw):
        r = self(*lines, **kw)
        assert r.code == 0 and r.err == "", r
        return r


def text_of(reply):
    content = reply["result"]["content"]
    assert len(content) == 1 and content[0]["type"] == "text", reply
    return content[0]["text"]


@pytest.fixture
def mcp(tmp_path, prepared_vault):
    """ks-mcp on a private copy of the prepared empty vault, at the default
    path under its home directory."""
    home = tmp_path / "home"
    vault = home / ".config" / "kestrava" / "vault.json"
    vault.parent.mkdir(parents=True)
    shutil.copy(prepared_vault, vault)
    return Mcp(home, vault)


def test_a_session_lists_adds_reads_and_updates(mcp):
    r = mcp.ok(
        line(1, "initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                               "clientInfo": {"name": "t", "version": "1"}}),
        '{"jsonrpc":"2.0","method":"notifications/initialized"}\n',
        line(2, "tools/list"),
        tool(3, "add_entry", name="GitHub", password="s3cret&", username="bob",
             url="https://github.com", notes="work"),
        tool(4, "list_entries", query="HUB"),
        tool(5, "get_entry", query="github"),
        tool(6, "update_entry", query="GitHub", password="n3w"),
        tool(7, "get_entry", query="github", history=True),
        line(8, "ping"))
    assert r.raw.split(b"\n")[0] + b"\n" == INITIALIZE_REPLY
    assert [x["id"] for x in r.replies] == [1, 2, 3, 4, 5, 6, 7, 8]
    assert [t["name"] for t in r.replies[1]["result"]["tools"]] == [
        "list_entries", "get_entry", "add_entry", "update_entry"]
    entry_id, n = SAVED.fullmatch(text_of(r.replies[2])).groups()
    assert n == "1"
    assert json.loads(text_of(r.replies[3])) == [
        {"id": entry_id, "name": "GitHub", "url": "https://github.com",
         "username": "bob", "version": 1}]
    assert '"password":"s3cret\\u0026"' in text_of(r.replies[4])
    got = json.loads(text_of(r.replies[4]))
    assert list(got) == ["ID", "N", "At", "name", "username", "password", "url", "notes"]
    assert text_of(r.replies[5]) == f"saved {entry_id} version 2"
    history = json.loads(text_of(r.replies[6]))
    assert [(h["N"], h["password"]) for h in history] == [(1, "s3cret&"), (2, "n3w")]
    assert r.raw.endswith(b'{"id":8,"jsonrpc":"2.0","result":{}}\n')
    assert b"\r" not in r.raw

    # The file holds what was written, for ks as for a new ks-mcp run.
    e = mcp.environ()
    shown = subprocess.run(command(program_for(KS_BIN, e), "get", "github", "--show"),
                           env=e, capture_output=True, timeout=60)
    assert shown.returncode == 0, shown
    assert b"  pass: n3w\n" in shown.stdout
    again = mcp.ok(tool(1, "list_entries"))
    assert json.loads(text_of(again.replies[0]))[0]["version"] == 2


def test_tool_errors_are_results(mcp):
    r = mcp.ok(tool(1, "get_entry", query="nope"),
               tool(2, "List_Entries"),
               tool(3, "add_entry", name="x", password=5))
    assert r.raw == (
        b'{"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"no entry matches \\"nope\\"",'
        b'"type":"text"}],"isError":true}}\n'
        b'{"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \\"List_Entries\\"",'
        b'"type":"text"}],"isError":true}}\n'
        b'{"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"name and password required",'
        b'"type":"text"}],"isError":true}}\n')


@pytest.mark.parametrize("value,read_only", [
    ("1", True), ("true", True), ("YES", True), ("On", True),
    ("0", False), ("false", False), ("no", False), ("", False), (None, False),
    ("01", None), (" 1", None), ("y", None), ("read-only", None)])
def test_read_only_switch_fails_closed(mcp, value, read_only):
    env, unset = ({}, ["KS_MCP_READONLY"]) if value is None else ({"KS_MCP_READONLY": value}, [])
    if read_only is None:
        # A spelling it does not know stops the start: a switch meant to
        # protect the vault must not leave it open to writes.
        assert start_failure(mcp, env=env, unset=unset) == (
            1, b"", f'ks-mcp: KS_MCP_READONLY is "{value}": use 1, true, yes or on, '
                    'or 0, false, no, off or nothing\n')
        return
    r = mcp(line(1, "tools/list"), tool(2, "add_entry", name="a", password="p"),
            tool(3, "update_entry", query="a"), env=env, unset=unset)
    assert (r.code, r.err) == (0, ""), r
    names = [t["name"] for t in r.replies[0]["result"]["tools"]]
    if read_only:
        assert names == ["list_entries", "get_entry"]
        assert text_of(r.replies[1]) == "read-only"
        assert text_of(r.replies[2]) == "read-only"
        assert r.replies[1]["result"]["isError"] is True
    else:
        assert len(names) == 4
        assert SAVED.fullmatch(text_of(r.replies[1]))
        assert text_of(r.replies[2]).endswith(" version 2")


@not_on_wine  # Wine gives USERPROFILE its own profile directory
def test_vault_path_from_ks_vault_or_home(mcp, tmp_path):
    for env, unset in [({"KS_VAULT": ""}, []), ({}, ["KS_VAULT"])]:
        assert mcp.ok(line(1, "ping"), env=env, unset=unset).replies[0]["result"] == {}
    elsewhere = tmp_path / "elsewhere.json"
    shutil.move(mcp.vault, elsewhere)
    r = mcp(line(1, "ping"), env={"KS_VAULT": str(elsewhere)})
    assert r.code == 0 and len(r.replies) == 1, r
    r = mcp(line(1, "ping"), unset=["KS_VAULT"])
    assert r.code == 1
    assert r.err == f"ks-mcp: open {mcp.vault}: no such file or directory\n"


def start_failure(mcp, **kw):
    """Runs ks-mcp with a standard input that never ends: a process that read
    it would never exit."""
    e = mcp.environ(**kw)
    proc = subprocess.Popen(command(program_for(KS_MCP_BIN, e)), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
    try:
        code = proc.wait(timeout=60)
        out, err = proc.stdout.read(), proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()
    return code, out, err.decode()


DECRYPT = "decryption failed (wrong master password or corrupt data)"


@pytest.mark.parametrize("env,unset", [
    ({"KS_MASTER": "wrong"}, []), ({"KS_MASTER": MASTER + "\n"}, [])])
def test_wrong_master_fails_without_reading_input(mcp, env, unset):
    assert start_failure(mcp, env=env, unset=unset) == (1, b"", f"ks-mcp: {DECRYPT}\n")


NO_MASTER = "no master password: set KS_MASTER or run ks unlock"


# An empty KS_MASTER is no password, as it is for ks.
@pytest.mark.parametrize("env,unset", [({}, ["KS_MASTER"]), ({"KS_MASTER": ""}, [])])
def test_without_master_or_agent_every_call_says_how_to_unlock(mcp, env, unset):
    # Hosts show a server only once initialize succeeds, so that is where
    # the user learns what is missing: in every tool call.
    r = mcp(line(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {}}),
            tool(2, "list_entries"), tool(3, "get_entry", query="x"), line(4, "ping"),
            tool(5, "generate_password", length=20), env=env, unset=unset)
    assert (r.code, r.err) == (0, f"ks-mcp: {NO_MASTER}\n"), r
    got = r.by_id()
    assert got["1"]["result"]["protocolVersion"] == "2025-06-18"
    for reply in (got["2"], got["3"]):
        assert reply["result"]["isError"] is True and text_of(reply) == NO_MASTER
    assert got["4"]["result"] == {}
    # A new password needs no vault.
    assert len(got["5"]["result"]["structuredContent"]["password"]) == 20
    # A vault that is not there is still said at once.
    assert start_failure(mcp, env={"KS_VAULT": str(mcp.vault) + ".gone"},
                         unset=["KS_MASTER"]) == (
        1, b"", f"ks-mcp: open {mcp.vault}.gone: no such file or directory\n")


def test_unreadable_vault_fails(mcp, tmp_path):
    missing = tmp_path / "none" / "vault.json"
    assert start_failure(mcp, env={"KS_VAULT": str(missing)}) == (
        1, b"", f"ks-mcp: open {missing}: no such file or directory\n")
    bad = tmp_path / "bad.json"
    bad.write_text("{")
    code, out, err = start_failure(mcp, env={"KS_VAULT": str(bad)})
    assert (code, out) == (1, b"")
    assert err.startswith("ks-mcp: ") and err.endswith("\n") and err.count("\n") == 1


def test_line_framing(mcp):
    ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
    r = mcp.ok("\n", "   \n", ping + "\r\n", "[" + ping + "]\n", ping + ping + "\n",
               '{"jsonrpc":"2.0","method":"ping"}\n', '{"jsonrpc":"2.0","id":2,"method":5}\n',
               "null\n", '{"JSONRPC":"2.0","ID":3,"METHOD":"ping"}\n',
               '{"jsonrpc":"2.0","id":1.50,"method":"ping"}\n',
               '{"jsonrpc":"2.0","id":null,"method":"ping"}\n',
               '{"jsonrpc":"2.0","id":"a","method":"ping"}\n',
               '{"jsonrpc":"2.0","id":{"x":1},"method":"PING"}\n', '{"id":5,"method":"ping"}\n',
               '{"jsonrpc":"2.0","id":4,"method":"ping"}')
    bad_id = (b'{"error":{"code":-32600,"message":"\\"id\\" must be a string or an integer"},'
              b'"id":null,"jsonrpc":"2.0"}\n')
    assert r.raw == (b'{"id":1,"jsonrpc":"2.0","result":{}}\n'
                     b'[{"id":1,"jsonrpc":"2.0","result":{}}]\n'
                     b'{"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"}\n'
                     b'{"error":{"code":-32600,"message":"\\"method\\" must be a string"},"id":2,'
                     b'"jsonrpc":"2.0"}\n'
                     b'{"error":{"code":-32600,"message":"a message must be a JSON object"},"id":null,'
                     b'"jsonrpc":"2.0"}\n'
                     b'{"id":3,"jsonrpc":"2.0","result":{}}\n' + bad_id + bad_id +
                     b'{"id":"a","jsonrpc":"2.0","result":{}}\n' + bad_id +
                     b'{"error":{"code":-32600,"message":"\\"jsonrpc\\" must be \\"2.0\\""},"id":5,'
                     b'"jsonrpc":"2.0"}\n'
                     b'{"id":4,"jsonrpc":"2.0","result":{}}\n')


def padded(id, size):
    """A ping request padded with spaces to exactly size bytes."""
    req = '{"jsonrpc":"2.0","id":%d,"method":"ping"}' % id
    return req + " " * (size - len(req))


def test_longest_line_is_answered(mcp):
    r = mcp.ok(padded(1, MAX_LINE) + "\n", padded(2, MAX_LINE - 1) + "\r\n",
               padded(3, MAX_LINE))
    assert [x["id"] for x in r.replies] == [1, 2, 3]


@pytest.mark.parametrize("last,answered", [
    ("\n", [1, 3, 4]), ("\r\n", [1, 3, 4]),
    ("", [1, 4])])  # without a line end the next request is part of the line
def test_too_long_line_is_dropped_and_serving_goes_on(mcp, last, answered):
    r = mcp(line(1, "ping"), padded(2, MAX_LINE + 1) + last,
            tool(3, "add_entry", name="a", password="p"), line(4, "ping"))
    assert (r.code, r.err) == (0, "warning: dropped a request line of 1 MiB or more\n"), r
    assert [x["id"] for x in r.replies] == answered
    listed = text_of(mcp.ok(tool(1, "list_entries")).replies[0])
    assert ('"name":"a"' in listed) == (3 in answered)


def test_closed_output_does_not_stop_the_work(mcp):
    e = mcp.environ()
    proc = subprocess.Popen(command(program_for(KS_MCP_BIN, e)), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
    proc.stdout.close()
    _, err = proc.communicate(
        (line(1, "ping") + tool(2, "add_entry", name="late", password="p") +
         tool(3, "add_entry", name="later", password="q")).encode(), timeout=60)
    assert (proc.returncode, err) == (0, b"")
    listed = json.loads(text_of(mcp.ok(tool(1, "list_entries")).replies[0]))
    assert [e["name"] for e in listed] == ["late", "later"]


def test_arguments_are_ignored(mcp):
    r = mcp.ok(line(1, "ping"), args=["--help", "-x"])
    assert r.raw == b'{"id":1,"jsonrpc":"2.0","result":{}}\n'


# ---- a server-backed vault ----

LOGIN = ("POST", "/v1/login")
PULL = ("GET", "/v1/versions")
PUSH = ("PUT", "/v1/versions")


def exchanges(server):
    return [(r.method, r.path) for r in server.recorded()]


def set_server(vault, url):
    doc = json.loads(vault.read_text())
    doc["server"] = url
    vault.write_text(json.dumps(doc, indent=1))


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


def test_syncs_before_every_call_and_after_every_write(devices):
    devices.b.ok("add", "from-b", input="pw-b\n")
    server = devices.server
    server.clear_requests()
    mcp = Mcp(devices.a.home, devices.a.vault)
    r = mcp.ok(line(1, "initialize"), line(2, "tools/list"), line(3, "ping"),
               tool(4, "list_entries"),
               tool(5, "add_entry", name="from-mcp", password="pw-a"),
               tool(6, "nope"),
               tool(7, "get_entry", query="zzz"),
               tool(8, "add_entry", name="x"))
    # B's entry was pulled before the first call.
    assert [e["name"] for e in json.loads(text_of(r.replies[3]))] == ["from-b"]
    assert SAVED.fullmatch(text_of(r.replies[4]))
    assert [r.replies[i]["result"].get("isError") for i in (5, 6, 7)] == [True] * 3
    # Only tool calls sync; the write syncs once more and pushes its version.
    # The session logs in once and keeps its token for the later syncs.
    assert exchanges(server) == [LOGIN] + [PULL] * 2 + [PULL, PUSH] + [PULL] * 3
    assert len(server.versions) == 2
    assert "from-mcp" in devices.b.ok("list").out

    # Read-only mode syncs too, before refusing.
    server.clear_requests()
    r = mcp.ok(tool(1, "add_entry", name="y", password="p"),
               env={"KS_MCP_READONLY": "1"})
    assert text_of(r.replies[0]) == "read-only"
    assert exchanges(server) == [LOGIN, PULL]


@not_on_wine  # held here by a Linux flock, which Windows file locks do not see
def test_an_add_reported_as_failed_is_never_pushed(devices):
    import fcntl
    mcp = Mcp(devices.a.home, devices.a.vault)
    lock = open(str(devices.a.vault) + ".lock", "a")
    try:
        # Another process holds the lock past the (scaled) wait: every save
        # of the session fails.
        fcntl.flock(lock, fcntl.LOCK_EX)
        r = mcp(tool(1, "add_entry", name="x", password="p"), tool(2, "list_entries"),
                env={"KS_TEST_TIME_SCALE": "0.02"})
    finally:
        lock.close()
    assert r.replies[0]["result"]["isError"] is True
    assert text_of(r.replies[1]) == "[]"
    assert PUSH not in exchanges(devices.server)
    assert devices.server.versions == []


def test_calls_that_change_nothing_leave_the_vault_file_alone(devices):
    a = devices.a
    a.ok("add", "e", input="pw\n")
    a.ok("sync")  # takes the pushed version's time as the cursor
    before = (a.vault.stat().st_ino, a.vault.read_bytes())
    mcp = Mcp(a.home, a.vault)
    mcp.ok(tool(1, "list_entries"), tool(2, "get_entry", query="e"))
    assert exchanges(devices.server)[-3:] == [LOGIN, PULL, PULL]
    assert (a.vault.stat().st_ino, a.vault.read_bytes()) == before


def test_a_conflict_the_sync_kept_is_told_in_the_result(devices):
    a, b = devices.a, devices.b
    a.ok("add", "bank", input="pw\n")
    b.ok("sync")
    a.ok("edit", "bank", "--notes", "from-a", env={"KS_OFFLINE": "1"})
    b.ok("edit", "bank", "--notes", "from-b")
    r = Mcp(a.home, a.vault).ok(tool(1, "list_entries"), tool(2, "list_entries"))
    content = r.replies[0]["result"]["content"]
    assert [c["text"] for c in content[1:]] == [
        'warning: "bank" was also changed on another device; both versions are kept '
        "(ks history bank)"]
    assert len(r.replies[1]["result"]["content"]) == 1  # once


def test_offline_calls_never_sync(devices):
    server = devices.server
    server.clear_requests()
    mcp = Mcp(devices.a.home, devices.a.vault)
    r = mcp.ok(tool(1, "add_entry", name="offline", password="pw"), tool(2, "list_entries"),
               env={"KS_OFFLINE": "1"})
    assert SAVED.fullmatch(text_of(r.replies[0]))
    assert server.recorded() == []
    # Only "1" switches it on.
    mcp.ok(tool(1, "list_entries"), env={"KS_OFFLINE": "true"})
    assert exchanges(server) == [LOGIN, PULL, PUSH]


def test_every_call_completes_with_the_server_down(devices):
    live = devices.server.url
    mcp = Mcp(devices.a.home, devices.a.vault)
    set_server(mcp.vault, closed_port_url())
    r = mcp.ok(tool(1, "add_entry", name="offline", password="p"),
               tool(2, "update_entry", query="offline", username="u"),
               tool(3, "list_entries"), tool(4, "get_entry", query="offline"),
               tool(5, "nope"))
    entry_id = SAVED.fullmatch(text_of(r.replies[0])).group(1)
    assert text_of(r.replies[1]) == f"saved {entry_id} version 2"
    assert json.loads(text_of(r.replies[3]))["username"] == "u"
    assert text_of(r.replies[4]) == 'unknown tool "nope"'
    pending = [v for v in json.loads(mcp.vault.read_text())["versions"]
               if v["entryId"] == entry_id]
    assert [v["serverTime"] for v in pending] == ["0001-01-01T00:00:00Z"] * 2
    assert devices.server.versions == []

    # With the server back, the next call's sync pushes what was kept.
    set_server(mcp.vault, live)
    mcp.ok(tool(1, "list_entries"))
    assert sorted(v["n"] for v in devices.server.versions) == [1, 2]


def test_a_stalled_server_is_waited_for_until_the_deadline(devices):
    # The 20-second deadlines scaled down to one second.
    devices.server.inject(path="/v1/login", action="pass", delay=60)
    mcp = Mcp(devices.a.home, devices.a.vault)
    start = time.monotonic()
    r = mcp(tool(1, "add_entry", name="slow", password="p"),
            tool(2, "list_entries"), tool(3, "list_entries"),
            env={"KS_TEST_TIME_SCALE": "0.05"})
    elapsed = time.monotonic() - start
    # The reads that waited say, once, how not to wait.
    assert (r.code, r.err) == (0, "hint: the server did not answer; after 'ks unlock' "
                                  "reads no longer wait for it, and KS_OFFLINE=1 skips "
                                  "sync\n"), r
    assert SAVED.fullmatch(text_of(r.replies[0]))
    assert [e["name"] for e in json.loads(text_of(r.replies[1]))] == ["slow"]
    # Four syncs (before each call, after the write), each cut at 1 s.
    assert len(devices.server.recorded("POST", "/v1/login")) == 4
    assert 3.5 <= elapsed < 15, elapsed
