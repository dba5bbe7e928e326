"""Where the long-lived processes keep the vault's keys: the agent and ks-mcp
hold them in locked memory only (never swapped, not in core dumps), and no
other copy of them stays in their memory once a request has been served.
Linux only: the memory is read through /proc."""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import CHEAP_VAULT_BIN, KS_MCP_BIN, MASTER, not_on_wine

pytestmark = not_on_wine

MAPPING = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) ")
LOCKED = re.compile(r"^Locked:\s+(\d+) kB$")


def vault_keys(vault):
    """The vault key and the auth key of the cheap vault, from the test tool
    that opens it with the master password."""
    out = subprocess.run([CHEAP_VAULT_BIN, "--keys", str(vault)],
                         env={"KS_MASTER": MASTER}, capture_output=True,
                         check=True, timeout=60).stdout.decode().split()
    return {"vault key": bytes.fromhex(out[0]), "auth key": bytes.fromhex(out[1])}


def locked_kib(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmLck:\s+(\d+) kB$", status, re.M).group(1))


def mappings(pid):
    """(start, end, readable, locked) of each mapping, from smaps: a mapping
    is locked whole or not at all (mlock splits it where it must)."""
    out = []
    for row in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        m = MAPPING.match(row)
        if m:
            out.append([int(m.group(1), 16), int(m.group(2), 16), m.group(3)[0] == "r", False])
            continue
        m = LOCKED.match(row)
        if m and out and int(m.group(1)) > 0:
            out[-1][3] = True
    return out


def copies_outside_locked(pid, keys):
    """How many times each key's bytes stand in pid's memory outside its
    locked mappings. Skips when this process may not read that memory: the
    programs make themselves undumpable, which takes CAP_SYS_PTRACE."""
    found = {name: 0 for name in keys}
    try:
        mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
    except PermissionError as e:
        pytest.skip(f"cannot read /proc/{pid}/mem ({e.strerror}): the programs are "
                    "undumpable, so reading their memory needs CAP_SYS_PTRACE (root)")
    with mem:
        for start, end, readable, locked in mappings(pid):
            if not readable or locked:
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except (OSError, OverflowError):
                continue  # [vvar] and the like
            for name, key in keys.items():
                found[name] += data.count(key)
    return found


def agent_pid(run_dir):
    (sock_path,) = (Path(run_dir) / "kestrava").glob("agent-*.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(sock_path))
        cred = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", cred)[0]


@pytest.fixture
def unlocked(ks_cheap):
    """A small cheap vault held by an agent in a private runtime directory,
    which the fixture ends."""
    run = tempfile.mkdtemp(prefix="ks-run-", dir="/tmp")
    os.chmod(run, 0o700)
    ks_cheap.env["XDG_RUNTIME_DIR"] = run
    for name in ("github", "bank", "mail"):
        ks_cheap.ok("add", name, "--user", "me", "--gen", "20")
    ks_cheap.ok("unlock")
    pid = agent_pid(run)
    yield ks_cheap, pid
    ks_cheap("lock")
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    shutil.rmtree(run, ignore_errors=True)


def mcp_request(proc, id, method, params):
    msg = {"jsonrpc": "2.0", "id": id, "method": method, "params": params}
    proc.stdin.write((json.dumps(msg) + "\n").encode())
    proc.stdin.flush()
    reply = json.loads(proc.stdout.readline())
    assert reply["id"] == id and "result" in reply, reply


def start_mcp(ks, unset=()):
    """ks-mcp on ks's vault, past a read that decrypts through its keys."""
    env = {k: v for k, v in ks.env.items() if k not in unset}
    proc = subprocess.Popen([KS_MCP_BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    mcp_request(proc, 1, "initialize", {"protocolVersion": "2024-11-05"})
    mcp_request(proc, 2, "tools/call", {"name": "get_entry",
                                        "arguments": {"name": "github", "reveal": True}})
    return proc


# AddressSanitizer turns mlock into a no-op, so a sanitized build locks
# nothing however right its code is.
@pytest.mark.skipif(os.environ.get("KS_SANITIZED") == "1",
                    reason="AddressSanitizer makes mlock a no-op")
def test_agent_and_mcp_keep_keys_in_locked_memory_only(unlocked):
    ks, agent = unlocked
    secrets = vault_keys(ks.vault)
    # Taken from the environment, it is wiped there once the keys are made.
    secrets["master password"] = MASTER.encode()
    # The agent answers a key request, and the entry decrypts with its keys.
    assert "github" in ks.ok("get", "github", "--show", unset=["KS_MASTER"]).out
    servers = [start_mcp(ks), start_mcp(ks, unset=["KS_MASTER"])]
    try:
        for name, pid in (("agent", agent), ("ks-mcp with KS_MASTER", servers[0].pid),
                          ("ks-mcp through the agent", servers[1].pid)):
            assert locked_kib(pid) > 0, f"{name} locks no memory"
            assert copies_outside_locked(pid, secrets) == {k: 0 for k in secrets}, name
    finally:
        for proc in servers:
            proc.stdin.close()
            proc.wait(timeout=30)
