"""SSH keys kept in entries and served by the agent that `ks unlock --ssh`
starts, against Debian's OpenSSH: ssh-add lists them with ssh-keygen's
fingerprints and may not add any, ssh-keygen -Y signs through the agent
and verifies, ssh logs in to an sshd of the test's own on 127.0.0.1 with
each key type, and keys added later or marked --confirm behave. The keys
are made by ssh-keygen with a passphrase, imported, and their files
deleted, so only the agent can sign with them. On Windows the agent
serves Ed25519 keys alone (its build has no OpenSSL) on a named pipe,
which the tests put behind a Unix socket of their own for OpenSSH's
tools, one tests/pipe_relay.cc under Wine for each connection."""
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import ON_WINE, Ks, MASTER, command, not_on_wine, program_env, wait_for

PASSPHRASE = "open sesame"
KEY_TYPES = ([("ed25519", "256")] if ON_WINE else
             [("ecdsa", "256"), ("ed25519", "256"), ("rsa", "2048")])
LABELS = {"ecdsa": "ECDSA", "ed25519": "ED25519", "rsa": "RSA"}
# The kind whose entry the tests show and remove keys of: the last.
SHOWN = KEY_TYPES[-1][0]
AUTH_SOCK = re.compile(r"^SSH_AUTH_SOCK=(\S+); export SSH_AUTH_SOCK;\n$")
# What ks prints on Windows: PowerShell's assignment of the agent's pipe.
PIPE_LINE = re.compile(r"^\$env:SSH_AUTH_SOCK = '(\\\\\.\\pipe\\kestrava-ssh-[^']+)'\n$")
PIPE_RELAY = os.environ.get("KS_PIPE_RELAY_BIN", "")


def tool(args, env, input=b""):
    proc = subprocess.run(args, env=env, input=input, capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode() + proc.stderr.decode()


class PipeBridge:
    """A Unix socket at path whose every connection is carried to the named
    pipe by a pipe_relay process under Wine, for OpenSSH's Linux tools."""

    def __init__(self, path, pipe):
        self.pipe = pipe
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen(8)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._carry, args=(conn,), daemon=True).start()

    def _carry(self, conn):
        relay = subprocess.Popen(command(PIPE_RELAY, self.pipe), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, env=program_env({}))

        def back():
            while data := relay.stdout.read1(65536):
                try:
                    conn.sendall(data)
                except OSError:
                    break
            conn.close()

        answers = threading.Thread(target=back)
        answers.start()
        try:
            while data := conn.recv(65536):
                relay.stdin.write(data)
                relay.stdin.flush()
        except OSError:
            pass
        finally:
            relay.stdin.close()
            answers.join(timeout=60)
            relay.kill()
            relay.wait()
            relay.stdout.close()

    def close(self):
        self.server.close()


class Agent:
    """A vault with keys and the agent ks unlock --ssh started for it."""

    def __init__(self, prepared, extra_env=None):
        self.dir = Path(tempfile.mkdtemp(prefix="ks-ssh-", dir="/tmp"))
        os.chmod(self.dir, 0o700)
        (self.dir / "home").mkdir()
        (self.dir / "run").mkdir(mode=0o700)
        (self.dir / "pub").mkdir()
        shutil.copy(prepared, self.dir / "vault.json")
        self.ks = Ks(self.dir / "home", self.dir / "vault.json")
        self.ks.env["XDG_RUNTIME_DIR"] = str(self.dir / "run")
        self.ks.env.update(extra_env or {})
        self.tools_env = {"HOME": str(self.dir / "home"),
                          "PATH": os.environ.get("PATH", "/usr/bin:/bin")}

    def import_key(self, kind, bits):
        key = self.dir / f"id_{kind}"
        code, out = tool(["ssh-keygen", "-q", "-t", kind, "-b", bits, "-N", PASSPHRASE,
                          "-C", f"{kind} test key", "-f", str(key)], self.tools_env)
        assert code == 0, out
        r = self.ks.ok("ssh", "add", f"key-{kind}", "--import", str(key),
                       input=PASSPHRASE + "\n")
        assert r.err == f"Passphrase for {key}: "
        key.with_suffix(".pub").rename(self.pub(kind))
        key.unlink()

    def pub(self, kind):
        return self.dir / "pub" / f"{kind}.pub"

    def unlock(self):
        r = self.ks.ok("unlock", "--ssh")
        m = (PIPE_LINE if ON_WINE else AUTH_SOCK).match(r.out)
        assert m, r
        assert r.err.startswith("unlocked ")
        self.sock = m.group(1)
        self.bridge = None
        where = self.sock
        if ON_WINE:
            where = str(self.dir / "bridge.sock")
            self.bridge = PipeBridge(where, self.sock)
        self.agent_env = dict(self.tools_env, SSH_AUTH_SOCK=where)

    def env_line(self):
        if ON_WINE:
            return f"$env:SSH_AUTH_SOCK = '{self.sock}'\n"
        return f"SSH_AUTH_SOCK={self.sock}; export SSH_AUTH_SOCK;\n"

    def close(self):
        self.ks("lock")
        if getattr(self, "bridge", None):
            self.bridge.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def agent(prepared_cheap_vault):
    a = Agent(prepared_cheap_vault)
    for kind, bits in KEY_TYPES:
        a.import_key(kind, bits)
    a.unlock()
    yield a
    a.close()


def fingerprints(a, kinds):
    out = ""
    for kind in kinds:
        code, line = tool(["ssh-keygen", "-lf", str(a.pub(kind))], a.tools_env)
        assert code == 0, line
        out += line
    return out


def test_ssh_add_lists_each_key_as_ssh_keygen_prints_it(agent):
    kinds = [k for k, _ in KEY_TYPES]  # the agent's order: by entry name
    code, listed = tool(["ssh-add", "-l"], agent.agent_env)
    assert code == 0, listed
    assert listed == fingerprints(agent, kinds)
    code, publics = tool(["ssh-add", "-L"], agent.agent_env)
    assert publics == "".join(agent.pub(k).read_text() for k in kinds)
    assert agent.ks.ok("ssh", "env").out == agent.env_line()

    # ks shows the public halves, and the private key only when asked.
    listing = agent.ks.ok("ssh", "list").out.splitlines()
    assert [line.split()[1:3] for line in listing] == [[f"key-{k}", LABELS[k]] for k in kinds]
    for line, kind in zip(listing, kinds):
        fp = fingerprints(agent, [kind]).split()[1]
        assert f"{fp}  {agent.pub(kind).read_text().strip()}" in line
    shown = agent.ks.ok("get", f"key-{SHOWN}", "--show").out
    assert f"  public key: {agent.pub(SHOWN).read_text()}" in shown
    assert "PRIVATE KEY" not in shown
    r = agent.ks("get", f"key-{SHOWN}", "--field", "private-key")
    assert (r.code, r.err) == (1, "ks: the private key is printed only with --show\n")
    private = agent.ks.ok("get", f"key-{SHOWN}", "--field", "private-key", "--show").out
    assert private.startswith("-----BEGIN OPENSSH PRIVATE KEY-----\n")


def test_ssh_keygen_signs_through_the_agent_and_verifies(agent, tmp_path):
    data = tmp_path / "data"
    data.write_text("a file worth signing\n")
    for kind, _ in KEY_TYPES:
        sig = Path(str(data) + ".sig")
        sig.unlink(missing_ok=True)
        code, out = tool(["ssh-keygen", "-Y", "sign", "-n", "file", "-f",
                          str(agent.pub(kind)), str(data)], agent.agent_env)
        assert code == 0, (kind, out)
        allowed = tmp_path / "allowed_signers"
        allowed.write_text("signer@example.com " + agent.pub(kind).read_text())
        code, out = tool(["ssh-keygen", "-Y", "verify", "-f", str(allowed), "-I",
                          "signer@example.com", "-n", "file", "-s", str(sig)],
                         agent.tools_env, input=data.read_bytes())
        assert code == 0 and 'Good "file" signature' in out, (kind, out)


def test_clients_cannot_add_remove_or_lock_keys(agent, tmp_path):
    code, before = tool(["ssh-add", "-l"], agent.agent_env)
    extra = tmp_path / "extra"
    assert tool(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(extra)],
                agent.tools_env)[0] == 0
    for args in (["ssh-add", str(extra)], ["ssh-add", "-d", str(agent.pub(SHOWN))],
                 ["ssh-add", "-D"]):
        code, out = tool(args, agent.agent_env)
        assert code != 0, (args, out)
    assert tool(["ssh-add", "-l"], agent.agent_env)[1] == before


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sshd_command(tmp_path, config):
    """sshd -D -e on the test's configuration. Run by root, sshd insists on
    /run/sshd, which only its service makes: where that is missing, sshd
    gets a /run of its own in a mount namespace of its own."""
    sshd = ["/usr/sbin/sshd", "-D", "-e", "-f", str(config)]
    if os.geteuid() != 0 or Path("/run/sshd").exists():
        return sshd
    run = tmp_path / "run"
    (run / "sshd").mkdir(parents=True)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /run && exec "$@"', str(run), *sshd]


def wait_for_line(proc, text, seconds=60):
    """Lines of proc's standard error until one holds text; that line."""
    end = time.monotonic() + seconds
    buf = b""
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stderr], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(proc.stderr.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
        for line in buf.decode(errors="replace").splitlines():
            if text in line:
                return line
    raise AssertionError(f"sshd never said {text!r}: {buf.decode(errors='replace')}")


def test_ssh_logs_in_to_sshd_with_each_key_from_the_agent(agent, tmp_path):
    host = tmp_path / "host_key"
    assert tool(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(host)],
                agent.tools_env)[0] == 0
    authorized = tmp_path / "authorized_keys"
    authorized.write_text("".join(agent.pub(k).read_text() for k, _ in KEY_TYPES))
    port = free_port()
    config = tmp_path / "sshd_config"
    config.write_text(f"ListenAddress 127.0.0.1\nPort {port}\nHostKey {host}\n"
                      f"AuthorizedKeysFile {authorized}\n"
                      "AuthenticationMethods publickey\nStrictModes no\nUsePAM no\n"
                      "PidFile none\nPrintMotd no\nPrintLastLog no\nLogLevel VERBOSE\n")
    known = tmp_path / "known_hosts"
    known.write_text(f"[127.0.0.1]:{port} "
                     + " ".join(Path(str(host) + ".pub").read_text().split()[:2]) + "\n")
    sshd = subprocess.Popen(sshd_command(tmp_path, config), env=agent.tools_env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        wait_for_line(sshd, "Server listening on 127.0.0.1 port")
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        for kind, _ in KEY_TYPES:
            code, out = tool(["ssh", "-F", "/dev/null", "-T", "-p", str(port),
                              "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                              "-o", f"UserKnownHostsFile={known}",
                              "-o", "GlobalKnownHostsFile=/dev/null",
                              "-o", "IdentitiesOnly=yes",
                              "-o", f"IdentityFile={agent.pub(kind)}",
                              "-o", "ConnectTimeout=60",
                              f"{user}@127.0.0.1", "echo logged-in"], agent.agent_env)
            assert (code, out.strip()) == (0, "logged-in"), (kind, out)
            fp = fingerprints(agent, [kind]).split()[1]
            accepted = wait_for_line(sshd, f"Accepted publickey for {user}")
            assert fp in accepted, (kind, accepted)
    finally:
        sshd.terminate()
        sshd.wait(timeout=30)


def test_a_key_added_while_the_agent_runs_is_served(agent):
    agent.ks.ok("ssh", "add", "key-later", "--generate")
    line = next(l for l in agent.ks.ok("ssh", "list").out.splitlines() if "key-later" in l)
    fp = line.split()[3]

    def listed():
        return fp in tool(["ssh-add", "-l"], agent.agent_env)[1]

    assert wait_for(listed), "the new key never reached the agent"
    agent.ks.ok("rm", "key-later")
    assert wait_for(lambda: not listed()), "the removed key stayed in the agent"


@not_on_wine  # an askpass shell script; Windows has no ssh-askpass to stand in for
def test_confirm_asks_through_ssh_askpass_each_time(prepared_cheap_vault, tmp_path):
    answer = tmp_path / "answer"
    asked = tmp_path / "asked"
    askpass = tmp_path / "askpass"
    askpass.write_text(f'#!/bin/sh\necho "$1" >> {asked}\nexit "$(cat {answer})"\n')
    askpass.chmod(0o700)
    a = Agent(prepared_cheap_vault, {"SSH_ASKPASS": str(askpass)})
    try:
        a.ks.ok("ssh", "add", "careful", "--generate", "--confirm")
        assert ", confirmed each use\n" in a.ks.ok("get", "careful").out
        a.pub_line = a.ks.ok("get", "careful", "--field", "public-key").out
        (a.dir / "pub" / "careful.pub").write_text(a.pub_line)
        a.unlock()
        data = tmp_path / "data"
        data.write_text("x\n")
        for reply, signed in (("1", False), ("0", True)):
            answer.write_text(reply)
            Path(str(data) + ".sig").unlink(missing_ok=True)
            code, out = tool(["ssh-keygen", "-Y", "sign", "-n", "file", "-f",
                              str(a.dir / "pub" / "careful.pub"), str(data)], a.agent_env)
            assert (code == 0) == signed, (reply, out)
        assert asked.read_text().count("Allow use of key careful?") == 2
    finally:
        a.close()
