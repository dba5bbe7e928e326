"""Fixtures of the browser tests: a cheap vault whose agent runs in a
private runtime directory, and `ks browser-host` driven over its framed
standard input and output as a browser drives it."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import KS_BIN, ON_WINE, command, program_env, program_for

CHROMIUM_ORIGIN = "chrome-extension://dgojfmkimcppkebjibocmbdggjblpnkb/"


def agent_pids(run_dir):
    """The pids of the processes serving the agent sockets in run_dir."""
    pids = []
    d = Path(run_dir) / "kestrava"
    for sock_path in d.glob("agent-*.sock") if d.is_dir() else []:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(sock_path))
            cred = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                struct.calcsize("3i"))
            pids.append(struct.unpack("3i", cred)[0])
        except OSError:
            pass
        finally:
            s.close()
    return pids


@pytest.fixture
def browser_ks(ks_cheap):
    """ks on a cheap vault with its agents in a private runtime directory
    (short, so the socket path fits) and its data and config folders in the
    test's home; every agent left is ended."""
    run = tempfile.mkdtemp(prefix="ks-run-", dir="/tmp")
    os.chmod(run, 0o700)
    ks_cheap.env["XDG_RUNTIME_DIR"] = run
    ks_cheap.env["XDG_DATA_HOME"] = str(ks_cheap.home / ".local" / "share")
    ks_cheap.env["XDG_CONFIG_HOME"] = str(ks_cheap.home / ".config")
    ks_cheap.run_dir = Path(run)
    yield ks_cheap
    ks_cheap("lock")
    for pid in agent_pids(run):
        os.kill(pid, signal.SIGTERM)
    shutil.rmtree(run, ignore_errors=True)


def frame(body):
    if isinstance(body, str):
        body = body.encode()
    return struct.pack("=I", len(body)) + body


class Host:
    """One `ks browser-host` process, without KS_MASTER, spoken to frame by
    frame; the arguments are what Chromium passes (after the wrapper's
    command word; on Windows, where the browser starts ks.exe itself, the
    origin and the parent window)."""

    def __init__(self, ks, env=None):
        e = {k: v for k, v in ks.env.items() if k != "KS_MASTER"}
        e.update(env or {})
        args = ([CHROMIUM_ORIGIN, "--parent-window=0"] if ON_WINE
                else ["browser-host", CHROMIUM_ORIGIN])
        self.proc = subprocess.Popen(
            command(program_for(KS_BIN, e), *args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=program_env(e))

    def send(self, raw):
        self.proc.stdin.write(raw)
        self.proc.stdin.flush()

    def reply(self):
        head = self.proc.stdout.read(4)
        if len(head) < 4:
            return None
        (n,) = struct.unpack("=I", head)
        return json.loads(self.proc.stdout.read(n))

    def ask(self, request):
        self.send(frame(json.dumps(request)))
        return self.reply()

    def close(self, timeout=20):
        """Closes its input; its exit status and standard error."""
        self.proc.stdin.close()
        code = self.proc.wait(timeout=timeout)
        err = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code, err
