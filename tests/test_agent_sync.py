"""The agent's background sync end to end, against the real ks-server: under
an agent, commands and ks-mcp do not wait for a server that hangs (SIGSTOP)
and their changes go up once it answers again; an edit on one device
reaches another device's file with no command run there; a conflict the
agent kept is told to the next command once, and by ks status."""
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import KS_MCP_BIN, ON_WINE, Ks, program_for, wait_for
from server_process import ServerProcess

# The agent lives on a Unix socket, and ks-server is built for Linux only.
pytestmark = pytest.mark.skipif(ON_WINE, reason="no agent or ks-server on Windows")

EMAIL = "me@example.com"
# Agents started with this sync every 300 ms rather than every 30 s.
QUICK_AGENT = {"KS_TEST_SYNC_INTERVAL_MS": "300"}
OFFLINE = {"KS_OFFLINE": "1"}
CONFLICT = ('warning: "{0}" was also changed on another device; both versions are '
            "kept (ks history {0})\n")


@pytest.fixture
def server(tmp_path):
    home = tmp_path / "server-home"
    home.mkdir()
    s = ServerProcess(home, "--db", f"sqlite:{home}/server.db", "--open-registration")
    s.db = home / "server.db"
    yield s
    s.proc.send_signal(signal.SIGCONT)
    s.stop()


def agent_pids(run_dir):
    """The pids of the processes serving the agent sockets in run_dir."""
    pids = []
    for path in (Path(run_dir) / "kestrava").glob("agent-*.sock"):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(str(path))
            except OSError:
                continue
            cred = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                struct.calcsize("3i"))
            pids.append(struct.unpack("3i", cred)[0])
    return pids


@pytest.fixture
def devices(tmp_path):
    """A factory of devices, each with a runtime directory of its own for its
    agent; every agent is ended afterwards."""
    made = []

    def make(name):
        home = tmp_path / name
        home.mkdir()
        dev = Ks(home, home / ".config" / "kestrava" / "vault.json")
        dev.run_dir = Path(tempfile.mkdtemp(prefix="ks-run-", dir="/tmp"))
        os.chmod(dev.run_dir, 0o700)
        dev.env["XDG_RUNTIME_DIR"] = str(dev.run_dir)
        made.append(dev)
        return dev

    yield make
    for dev in made:
        dev("lock")
        for pid in agent_pids(dev.run_dir):
            os.kill(pid, signal.SIGCONT)
            os.kill(pid, signal.SIGTERM)
        shutil.rmtree(dev.run_dir, ignore_errors=True)


def via_agent(dev, *args, **kw):
    """A command that has no master password but the agent's keys."""
    return dev(*args, unset=["KS_MASTER"], **kw)


def status(dev):
    r = via_agent(dev, "status")
    assert r.code == 0, r
    return dict(line.split(": ", 1) for line in r.out.splitlines()
                if not line.startswith("conflict: ")), r.out


def synced_by_agent(dev):
    return status(dev)[0].get("last sync", "none").startswith(("none", "unknown")) is False


def versions_on_server(server):
    with sqlite3.connect(server.db) as db:
        return db.execute("SELECT count(*) FROM versions").fetchone()[0]


def timed(dev, *args, **kw):
    start = time.monotonic()
    r = via_agent(dev, *args, **kw)
    return r, time.monotonic() - start


def mcp_list(dev):
    env = {k: v for k, v in dev.env.items() if k != "KS_MASTER"}
    request = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                          "params": {"name": "list_entries", "arguments": {}}}) + "\n"
    start = time.monotonic()
    p = subprocess.run([program_for(KS_MCP_BIN, env)], input=request.encode(), env=env,
                       capture_output=True, timeout=60)
    took = time.monotonic() - start
    assert p.returncode == 0, p
    return [e["name"] for e in json.loads(json.loads(p.stdout)["result"]["content"][0]["text"])], took


def test_under_an_agent_nothing_waits_for_a_server_that_hangs(server, devices):
    a = devices("a")
    a.ok("init", "--email", EMAIL, "--server", server.url)
    a.ok("add", "bank", "--user", "me", input="pw\n")
    assert status(a)[0]["state"] == "locked"
    a.ok("unlock", env=QUICK_AGENT)
    assert wait_for(lambda: synced_by_agent(a))

    server.proc.send_signal(signal.SIGSTOP)
    try:
        r, took = timed(a, "get", "bank", "--field", "user")
        assert (r.code, r.out, r.err) == (0, "me\n", ""), r
        assert took < 5, took
        r, took = timed(a, "list")
        assert r.code == 0 and "bank" in r.out and took < 5, (r, took)
        r, took = timed(a, "add", "new", "--gen", "8")
        assert r.code == 0 and took < 5, (r, took)
        names, took = mcp_list(a)
        assert names == ["bank", "new"] and took < 5, (names, took)
        assert versions_on_server(server) == 1
    finally:
        server.proc.send_signal(signal.SIGCONT)
    # The agent sends the change once the server answers, with no command.
    assert wait_for(lambda: versions_on_server(server) == 2, timeout=60)
    assert wait_for(lambda: status(a)[0]["pending pushes"] == "0", timeout=30)


def test_an_edit_reaches_the_other_device_with_no_command_there(server, devices):
    a, b = devices("a"), devices("b")
    a.ok("init", "--email", EMAIL, "--server", server.url)
    a.ok("add", "bank", "--notes", "first", input="pw\n")
    b.ok("login", "--email", EMAIL, "--server", server.url)
    for dev in (a, b):
        dev.ok("unlock", env=QUICK_AGENT)
    held, out = status(b)
    assert out.startswith(f"vault: {b.vault}\nstate: unlocked until ")
    assert held["server"] == server.url, out

    via_agent(a, "edit", "bank", "--notes", "from a")
    assert wait_for(lambda: len(json.loads(b.vault.read_text())["versions"]) == 2,
                    timeout=30)
    r = b("get", "bank", "--field", "notes", env=OFFLINE)
    assert r.out == "from a\n", r
    # A sync on request goes through the agent and says what it did.
    assert via_agent(b, "sync").out == "pushed 0, pulled 0\n"
    held, out = status(b)
    assert re.fullmatch(r"\S+ \((\d+s) ago\)", held["last sync"]), out
    assert (held["pending pushes"], held["last error"]) == ("0", "none"), out


def test_a_conflict_the_agent_kept_is_told_once(server, devices):
    a, b = devices("a"), devices("b")
    a.ok("init", "--email", EMAIL, "--server", server.url)
    a.ok("add", "bank", "--notes", "first", input="pw\n")
    b.ok("login", "--email", EMAIL, "--server", server.url)
    a.ok("unlock", env=QUICK_AGENT)
    assert wait_for(lambda: synced_by_agent(a))
    # A's agent sleeps through both edits: A's is made on its own, and B's
    # reaches the server first.
    (agent,) = agent_pids(a.run_dir)
    os.kill(agent, signal.SIGSTOP)
    try:
        a.ok("edit", "bank", "--notes", "from a", env=OFFLINE)
        b.ok("edit", "bank", "--notes", "from b")
    finally:
        os.kill(agent, signal.SIGCONT)
    assert wait_for(lambda: "conflict: " in status(a)[1], timeout=30)
    r = via_agent(a, "list")
    assert (r.code, r.err) == (0, CONFLICT.format("bank")), r
    assert via_agent(a, "list").err == ""
    out = status(a)[1]
    assert out.endswith("conflict: " + CONFLICT.format("bank")[len("warning: "):]), out
    history = via_agent(a, "history", "bank").out
    assert "  (concurrent with v3)" in history and "  (concurrent with v2)" in history
