"""Several programs on one vault file: ks-mcp beside ks, ks runs saving at
the same moment, and ks runs killed while saving. No saved version may be
lost, and a crashed writer must not block the next one."""
import fcntl
import json
import os
import random
import re
import subprocess
import threading
import time

import pytest

from conftest import (KS_BIN, KS_MCP_BIN, ON_WINE, command, not_on_wine, program_env,
                      program_for)

ADDED = re.compile(r"([0-9a-f]{24}) v(\d+)\n")
SAVED = re.compile(r"saved ([0-9a-f]{24}) version (\d+)")
LISTED = re.compile(r"([0-9a-f]{8})  (\S+) +\S*  v(\d+)")


class Session:
    """A running ks-mcp, asked one tool call at a time."""

    def __init__(self, ks):
        self.proc = subprocess.Popen(command(program_for(KS_MCP_BIN, ks.env)),
                                     env=program_env(ks.env),
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.next_id = 1

    def call(self, tool, **arguments):
        """The tool's result text; the test fails on a tool error."""
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                   "params": {"name": tool, "arguments": arguments}}
        self.proc.stdin.write(json.dumps(request).encode() + b"\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        assert reply["id"] == self.next_id
        self.next_id += 1
        result = reply["result"]
        assert not result.get("isError"), result
        return result["content"][0]["text"]

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0
        assert self.proc.stderr.read() == b""


@pytest.fixture
def mcp(ks_cheap):
    session = Session(ks_cheap)
    yield session
    if session.proc.poll() is None:
        session.proc.kill()
        session.proc.wait()


def listed(ks):
    """The live entries from `ks list`: name -> (short id, version)."""
    out = ks.ok("list").out
    return {m.group(2): (m.group(1), int(m.group(3)))
            for m in map(LISTED.match, out.splitlines())}


def slots(ks):
    """Every (entry id, number) in the vault file."""
    doc = json.loads(ks.vault.read_text())
    return {(v["entryId"], v["n"]) for v in doc["versions"] or []}


def test_ks_mcp_sees_and_keeps_what_ks_adds(ks_cheap, mcp):
    assert SAVED.fullmatch(mcp.call("add_entry", name="from-mcp-1", password="p1"))
    added = ks_cheap.ok("add", "from-ks", "--gen", "10")
    ks_id, n = ADDED.fullmatch(added.out).groups()
    assert n == "1"

    before = ks_cheap.vault.read_bytes()
    entries = json.loads(mcp.call("list_entries"))
    assert [(e["name"], e["version"]) for e in entries] == [
        ("from-ks", 1), ("from-mcp-1", 1)]
    assert entries[0]["id"] == ks_id
    assert ks_cheap.vault.read_bytes() == before  # read, not written

    assert SAVED.fullmatch(mcp.call("add_entry", name="from-mcp-2", password="p2"))
    mcp.close()
    assert sorted(listed(ks_cheap)) == ["from-ks", "from-mcp-1", "from-mcp-2"]


def test_an_edit_between_two_tool_calls_stays_in_the_history(ks_cheap, mcp):
    ks_cheap.ok("add", "mail", "--gen", "10", "--notes", "first")
    assert json.loads(mcp.call("get_entry", query="mail"))["notes"] == "first"
    ks_cheap.ok("edit", "mail", "--notes", "from ks")
    saved = mcp.call("update_entry", query="mail", notes="from mcp")
    assert SAVED.fullmatch(saved).group(2) == "3"
    mcp.close()

    history = ks_cheap.ok("history", "mail").out
    notes = re.findall(r"^v(\d+) .*\n(?:  .*\n)*?  notes: (.*)$", history, re.M)
    assert notes == [("1", "first"), ("2", "from ks"), ("3", "from mcp")]


def test_four_writers_at_once_lose_nothing(ks_cheap):
    runs = {w: [] for w in range(4)}

    def writer(w):
        for i in range(25):
            runs[w].append(ks_cheap("add", f"w{w}-{i}", "--gen", "8"))

    threads = [threading.Thread(target=writer, args=(w,)) for w in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    printed = {}
    for w, rs in runs.items():
        for i, r in enumerate(rs):
            assert r.code == 0, r
            printed[f"w{w}-{i}"] = ADDED.fullmatch(r.out).groups()
    assert len(printed) == 100
    assert slots(ks_cheap) == {(i, int(n)) for i, n in printed.values()}
    assert listed(ks_cheap) == {name: (i[:8], int(n)) for name, (i, n) in printed.items()}


def test_writers_killed_mid_save_leave_a_sound_vault(ks_cheap):
    """Killed at random moments while another process keeps adding, a writer
    loses at most its own unfinished add: the vault opens, every add that
    printed its id and number is in it, and nothing keeps the lock."""
    stop = threading.Event()
    steady = []

    def keep_adding():
        i = 0
        while not stop.is_set():
            steady.append(ks_cheap("add", f"steady-{i}", "--gen", "8"))
            i += 1

    t = threading.Thread(target=keep_adding)
    t.start()
    printed = []
    rng = random.Random(7)
    try:
        for round in range(30):
            victim = subprocess.Popen(command(program_for(KS_BIN, ks_cheap.env), "add",
                                              f"victim-{round}", "--gen", "8"),
                                      env=program_env(ks_cheap.env), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, 0.05))
            victim.kill()
            out, _ = victim.communicate()
            printed += ADDED.findall(out.decode())
    finally:
        stop.set()
        t.join()

    for r in steady:
        assert r.code == 0, r
        printed += ADDED.findall(r.out)
    assert {(i, int(n)) for i, n in printed} <= slots(ks_cheap)
    listed(ks_cheap)  # every newest version still opens
    # A lock left held would make this save wait and fail within 0.1 s.
    ks_cheap.ok("add", "after", "--gen", "8", env={"KS_TEST_TIME_SCALE": "0.01"})


@not_on_wine  # held here by a Linux flock, which Windows file locks do not see
def test_a_held_lock_makes_the_save_fail_busy(ks_cheap):
    ks_cheap.ok("add", "first", "--gen", "8")
    lock = ks_cheap.vault.with_name("vault.json.lock")
    assert lock.stat().st_mode & 0o777 == 0o600
    before = ks_cheap.vault.read_bytes()
    with open(lock, "r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = ks_cheap("add", "second", "--gen", "8", env={"KS_TEST_TIME_SCALE": "0.01"})
    assert r.code == 1
    assert r.err.splitlines()[-1] == f"ks: vault is busy: another process holds {lock}"
    assert r.out == ""
    assert ks_cheap.vault.read_bytes() == before
    # Released: the next save goes through, and the lock file stays.
    ks_cheap.ok("add", "second", "--gen", "8")
    assert sorted(listed(ks_cheap)) == ["first", "second"]
    assert lock.exists()


def test_a_save_removes_what_saves_killed_long_ago_left(ks_cheap):
    """Only the temporary files of this vault and its name cache, named
    exactly as the writer names them, this user's and over an hour old."""
    folder = ks_cheap.vault.parent
    unique = "4242-7-0a1b2c3d" if ON_WINE else "Ab12Cd"
    hours_ago = time.time() - 2 * 3600

    def left(name, mtime=hours_ago):
        path = folder / name
        path.write_bytes(b"half a vault")
        os.utime(path, (mtime, mtime))
        return path

    stale = [left(f"vault.json.tmp-{unique}"), left(f"vault.json.cache.tmp-{unique}")]
    kept = [left("vault.json.tmp-" + ("1-2-00000000" if ON_WINE else "Fresh1"), time.time()),
            left("vault.json.tmp-notes"), left(f"vault.json.bak.tmp-{unique}")]
    if not ON_WINE and os.geteuid() == 0:  # only root can give a file away
        theirs = left("vault.json.tmp-Theirs")
        os.chown(theirs, 65534, 65534)
        kept.append(theirs)
    ks_cheap.ok("add", "x", "--gen", "8")
    assert [p.name for p in stale if p.exists()] == []
    assert [p.name for p in kept if not p.exists()] == []
