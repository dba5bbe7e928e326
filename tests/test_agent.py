"""The agent end to end: ks unlock, commands and ks-mcp without a password,
ks lock, expiry, a changed header, signals, and the checks that keep other
users out. Every test runs its agents in a private runtime directory (on
Windows a named pipe of the user's) and ends them before it returns."""
import datetime
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import (KS_BIN, KS_MCP_BIN, MASTER, ON_WINE, command, not_on_wine, program_env,
                      program_for, wait_for)

# Windows has named pipes instead of sockets, and no /proc of its processes:
# its tests tell whether an agent runs by what commands get from it.
only_on_wine = pytest.mark.skipif(not ON_WINE, reason="Windows only")

UNLOCKED = re.compile(r"^unlocked (.+) until (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d))\n$")
NOBODY = 65534


def agent_pids(run_dir):
    """The pids of the processes serving the sockets in run_dir/kestrava."""
    pids = []
    d = Path(run_dir) / "kestrava"
    for sock_path in d.glob("agent-*.sock") if d.is_dir() else []:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(sock_path))
            cred = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            pids.append(struct.unpack("3i", cred)[0])
        except OSError:
            pass
        finally:
            s.close()
    return pids




def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie has ended too; its parent is the init process, which reaps it.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(") ")[1].startswith("Z")


@pytest.fixture
def agent_ks(ks_cheap):
    """ks on a cheap vault, with its agents in a private runtime directory
    (short, so the socket path fits); every agent left is ended."""
    run = tempfile.mkdtemp(prefix="ks-run-", dir="/tmp")
    os.chmod(run, 0o700)
    ks_cheap.env["XDG_RUNTIME_DIR"] = run
    ks_cheap.run_dir = Path(run)
    yield ks_cheap
    ks_cheap("lock")
    for pid in agent_pids(run):
        os.kill(pid, signal.SIGTERM)
    shutil.rmtree(run, ignore_errors=True)


def no_master(ks, *args, **kw):
    return ks(*args, unset=["KS_MASTER"], **kw)


@not_on_wine
def test_unlock_lets_commands_run_without_a_password_until_lock(agent_ks):
    ks = agent_ks
    ks.ok("add", "github", "--user", "ada", input="s3cret\n")
    r = ks.ok("unlock")
    m = UNLOCKED.match(r.out)
    assert m and m.group(1) == str(ks.vault), r
    until = datetime.datetime.fromisoformat(m.group(2).replace("Z", "+00:00"))
    left = until - datetime.datetime.now(datetime.timezone.utc)
    assert datetime.timedelta(minutes=14) < left <= datetime.timedelta(minutes=15)
    assert r.err == ""

    # No prompt, no KS_MASTER: the agent's keys open the vault.
    r = no_master(ks, "get", "github", "--show")
    assert (r.code, r.err) == (0, ""), r
    assert "  pass: s3cret\n" in r.out
    r = no_master(ks, "add", "mail", input="m41l\n")
    assert (r.code, r.err) == (0, "Password for entry: "), r
    assert len(no_master(ks, "list").out.splitlines()) == 2

    # The directory and socket are the user's alone; the agent's keys are in
    # locked memory, and it kept no master password in its environment.
    d = ks.run_dir / "kestrava"
    assert stat.S_IMODE(d.stat().st_mode) == 0o700
    (sock,) = d.glob("agent-*.sock")
    assert stat.S_IMODE(sock.stat().st_mode) == 0o600
    (pid,) = agent_pids(ks.run_dir)
    status = Path(f"/proc/{pid}/status").read_text()
    locked = int(re.search(r"^VmLck:\s+(\d+) kB", status, re.M).group(1))
    # AddressSanitizer turns mlock into a no-op; elsewhere pages are locked.
    assert locked > 0 or "libasan" in Path(f"/proc/{pid}/maps").read_text()
    if os.geteuid() == 0:
        environ = Path(f"/proc/{pid}/environ").read_bytes()
        assert b"KS_MASTER" not in environ and MASTER.encode() not in environ
        assert Path(f"/proc/{pid}/cwd").resolve() == Path("/")
    else:
        # Not dumpable: even its own user cannot read its environment.
        with pytest.raises(PermissionError):
            Path(f"/proc/{pid}/environ").read_bytes()

    assert ks.ok("lock").out == f"locked {ks.vault}\n"
    assert wait_for(lambda: gone(pid))
    assert not list(d.glob("agent-*.sock"))
    r = no_master(ks, "list")
    assert (r.code, r.err) == (1, "Master password: ks: empty master password\n")
    assert ks.ok("lock").out == f"no agent holds {ks.vault}\n"


@not_on_wine
def test_the_agent_ends_when_its_time_is_up(agent_ks):
    ks = agent_ks
    ks.ok("unlock", "--for", "1s")
    (pid,) = agent_pids(ks.run_dir)
    assert wait_for(lambda: gone(pid))
    assert no_master(ks, "list").err.startswith("Master password: ")


@not_on_wine
def test_a_changed_header_ends_the_agent(agent_ks, prepared_cheap_vault):
    ks = agent_ks
    # passwd proves the current password itself, then ends the agent.
    ks.ok("unlock")
    (pid,) = agent_pids(ks.run_dir)
    r = no_master(ks, "passwd", input="wrong\n")
    assert r.code == 1 and r.err.startswith("Master password: ")
    ks.ok("passwd", env={"KS_NEW_MASTER": "another master"})
    assert wait_for(lambda: gone(pid))
    assert no_master(ks, "list").err.startswith("Master password: ")

    # Another vault in the file's place is opened the ordinary way, and the
    # agent that saw it ends.
    ks.env["KS_MASTER"] = "another master"
    ks.ok("unlock")
    (pid,) = agent_pids(ks.run_dir)
    shutil.copy(prepared_cheap_vault, ks.vault)
    r = no_master(ks, "list", input=MASTER + "\n")
    assert (r.code, r.err) == (0, "Master password: "), r
    assert wait_for(lambda: gone(pid))


@not_on_wine
def test_signals_hang_up_is_ignored_and_terminate_ends_it(agent_ks):
    ks = agent_ks
    ks.ok("unlock", "--for", "1h")
    (pid,) = agent_pids(ks.run_dir)
    os.kill(pid, signal.SIGHUP)
    time.sleep(0.2)
    assert no_master(ks, "list").code == 0
    os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: gone(pid))
    assert not list((ks.run_dir / "kestrava").glob("agent-*.sock"))


@not_on_wine
def test_unlock_again_replaces_the_agent(agent_ks):
    ks = agent_ks
    ks.ok("unlock", "--for", "1h")
    (first,) = agent_pids(ks.run_dir)
    m = UNLOCKED.match(ks.ok("unlock", "--for", "2m").out)
    assert m
    assert wait_for(lambda: gone(first))
    (second,) = agent_pids(ks.run_dir)
    assert second != first
    assert no_master(ks, "list").code == 0


@pytest.mark.parametrize("value,message", [
    ("25h", "--for may be at most 24h"),
    ("0s", "--for must be a positive duration"),
    ("10", 'time: missing unit in duration "10"'),
    ("1d", 'time: unknown unit "d" in duration "1d"'),
])
def test_unlock_refuses_bad_durations_before_any_prompt(agent_ks, value, message):
    r = no_master(agent_ks, "unlock", "--for", value)
    assert (r.code, r.out, r.err) == (1, "", f"ks: {message}\n")


def test_ks_mcp_takes_the_keys_from_the_agent(agent_ks):
    ks = agent_ks
    ks.ok("add", "github", input="pw\n")
    request = (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": "list_entries", "arguments": {}}}) + "\n")
    env = {k: v for k, v in ks.env.items() if k != "KS_MASTER"}

    def listed(reply):
        return [e["name"] for e in json.loads(reply["result"]["content"][0]["text"])]

    # One ks-mcp that starts before the agent: its calls say how to unlock
    # until ks unlock has run, then they are served.
    proc = subprocess.Popen(command(program_for(KS_MCP_BIN, env)), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=program_env(env))
    try:
        proc.stdin.write(request.encode())
        proc.stdin.flush()
        first = json.loads(proc.stdout.readline())
        assert first["result"]["isError"] is True
        assert first["result"]["content"][0]["text"] == (
            "no master password: set KS_MASTER or run ks unlock")
        ks.ok("unlock")
        proc.stdin.write(request.encode())
        proc.stdin.close()
        assert listed(json.loads(proc.stdout.readline())) == ["github"]
        assert proc.wait(timeout=60) == 0
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    p = subprocess.run(command(program_for(KS_MCP_BIN, env)), input=request.encode(),
                       env=program_env(env), capture_output=True, timeout=60)
    assert (p.returncode, p.stderr) == (0, b""), p
    assert listed(json.loads(p.stdout)) == ["github"]


@not_on_wine
def test_completion_names_come_only_from_an_agent(agent_ks, tmp_path):
    ks = agent_ks
    ks.ok("add", "github", input="pw\n")
    ks.ok("add", "mail box", input="pw\n")
    # Without an agent: nothing, and no prompt even with KS_MASTER set.
    assert (ks.ok("__names").out, ks.ok("__names").err) == ("", "")
    ks.ok("unlock")
    assert no_master(ks, "__names").out == "github\nmail box\n"
    script = ks.ok("completion", "bash").out
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ks").symlink_to(Path(KS_BIN).resolve())
    env = {k: v for k, v in ks.env.items() if k != "KS_MASTER"}
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    out = subprocess.run(
        [shutil.which("bash"), "-c", script +
         'COMP_WORDS=(ks get m); COMP_CWORD=2; _ks; printf "%s\\n" "${COMPREPLY[@]}";'
         'COMP_WORDS=(ks co); COMP_CWORD=1; _ks; printf "%s\\n" "${COMPREPLY[@]}";'
         'COMP_WORDS=(ks get --field p); COMP_CWORD=3; _ks; printf "%s\\n" "${COMPREPLY[@]}"'],
        env=env, capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == ["mail\\ box", "copy", "completion", "password"], out


needs_root = pytest.mark.skipif(os.geteuid() != 0 or ON_WINE,
                                reason="needs root to act as another user, on Linux")


@needs_root
def test_a_directory_of_another_user_is_refused(agent_ks):
    ks = agent_ks
    d = ks.run_dir / "kestrava"
    d.mkdir(mode=0o700)
    os.chown(d, NOBODY, NOBODY)
    r = ks("unlock")
    assert (r.code, r.out) == (1, "")
    assert r.err == f"ks: agent directory {d} belongs to uid {NOBODY}, not to this user\n"
    r = no_master(ks, "list", input=MASTER + "\n")
    assert r.code == 0
    assert r.err == (f"warning: not using the agent: agent directory {d} belongs to uid "
                     f"{NOBODY}, not to this user\nMaster password: ")


@needs_root
def test_peers_of_another_user_are_refused_both_ways(agent_ks):
    ks = agent_ks
    ks.ok("unlock")
    d = ks.run_dir / "kestrava"
    (sock,) = d.glob("agent-*.sock")
    # A client running as another user (the directory opened just for it)
    # is turned away without a reply.
    os.chmod(ks.run_dir, 0o711)
    os.chmod(d, 0o711)
    os.chmod(sock, 0o666)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10)
            s.connect(str(sock))
            s.sendall(b"\0\0\0\1K")
            os.write(w, b"reply:" + s.recv(100))
        except (ConnectionResetError, BrokenPipeError):
            os.write(w, b"reply:")  # closed before or unread: no reply either
        except Exception as e:  # noqa: BLE001  (reported to the parent)
            os.write(w, repr(e).encode())
        os._exit(0)
    os.close(w)
    got = os.read(r, 200)
    os.waitpid(pid, 0)
    assert got == b"reply:", got
    os.chmod(ks.run_dir, 0o700)
    os.chmod(d, 0o700)
    os.chmod(sock, 0o600)
    assert no_master(ks, "list").code == 0
    ks.ok("lock")

    # A socket served by another user is not trusted with the vault.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(sock))
    pid = os.fork()
    if pid == 0:
        os.setgid(NOBODY)
        os.setuid(NOBODY)
        listener.listen(1)
        time.sleep(30)
        os._exit(0)
    try:
        assert wait_for(lambda: agent_pids(ks.run_dir) == [pid])
        r = no_master(ks, "list", input=MASTER + "\n")
        assert r.code == 0
        assert r.err == (f"warning: not using the agent: agent socket {sock} is served by uid "
                         f"{NOBODY}, not by this user\nMaster password: ")
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        listener.close()
        sock.unlink()


def held(ks):
    """Whether an agent gives ks the keys: a command then needs no password."""
    r = no_master(ks, "list")
    assert r.code == 0 or r.err == "Master password: ks: empty master password\n", r
    return r.code == 0


@only_on_wine
def test_on_windows_unlock_serves_commands_until_lock(agent_ks):
    ks = agent_ks
    ks.ok("add", "github", "--user", "ada", input="s3cret\n")
    r = ks.ok("unlock")
    m = UNLOCKED.match(r.out)
    assert m and m.group(1) == str(ks.vault) and r.err == "", r
    r = no_master(ks, "get", "github", "--show")
    assert (r.code, r.err) == (0, ""), r
    assert "  pass: s3cret\n" in r.out
    r = no_master(ks, "add", "mail", input="m41l\n")
    assert (r.code, r.err) == (0, "Password for entry: "), r
    assert [line.split()[1] for line in no_master(ks, "list").out.splitlines()] == [
        "github", "mail"]
    # A second unlock replaces the agent, which then serves alone.
    ks.ok("unlock", "--for", "2m")
    assert held(ks)
    assert ks.ok("lock").out == f"locked {ks.vault}\n"
    assert not held(ks)
    assert ks.ok("lock").out == f"no agent holds {ks.vault}\n"


@only_on_wine
def test_on_windows_the_agent_ends_with_its_time_and_a_changed_header(agent_ks,
                                                                      prepared_cheap_vault):
    ks = agent_ks
    ks.ok("unlock", "--for", "1s")
    assert wait_for(lambda: not held(ks))
    ks.ok("unlock")
    ks.ok("passwd", env={"KS_NEW_MASTER": "another master"})
    assert wait_for(lambda: not held(ks))
    # Another vault in the file's place is opened the ordinary way.
    ks.env["KS_MASTER"] = "another master"
    ks.ok("unlock")
    shutil.copy(prepared_cheap_vault, ks.vault)
    r = no_master(ks, "list", input=MASTER + "\n")
    assert (r.code, r.err) == (0, "Master password: "), r
    assert not held(ks)
