"""Shared fixtures for the end-to-end tests: the built programs, isolated
home directories, and prepared vault files (each costs one 64 MiB key
derivation to make, so they are made once and copied).

With KS_WINE set to a Wine loader, the same tests drive the Windows
programs (KS_BIN=build-win/ks.exe and so on) through it; tests of what
Windows does not have are skipped there with the reason.

The programs as shipped read no test settings. A run that is given one
(TEST_SETTINGS: a fixed one-time-code clock, shortened time limits) goes to
the test build of its program instead (KS_TEST_BIN, KS_TEST_MCP_BIN), the
same program with those settings read; every other run goes to the shipped
one."""
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
KS_BIN = os.environ.get("KS_BIN", str(ROOT / "build" / "ks"))
KS_MCP_BIN = os.environ.get("KS_MCP_BIN", str(ROOT / "build" / "ks-mcp"))
CHEAP_VAULT_BIN = os.environ.get("KS_CHEAP_VAULT_BIN",
                                 str(ROOT / "build" / "cheap_vault"))
KS_TEST_BIN = os.environ.get("KS_TEST_BIN", str(ROOT / "build" / "test-build" / "ks"))
KS_TEST_MCP_BIN = os.environ.get("KS_TEST_MCP_BIN",
                                 str(ROOT / "build" / "test-build" / "ks-mcp"))
TEST_SETTINGS = ("KS_TEST_OTP_TIME", "KS_TEST_TIME_SCALE", "KS_TEST_SYNC_INTERVAL_MS")
_TEST_BUILDS = {KS_BIN: KS_TEST_BIN, KS_MCP_BIN: KS_TEST_MCP_BIN}
MASTER = "correct horse battery staple"

WINE = os.environ.get("KS_WINE", "")
ON_WINE = bool(WINE)
# For tests of what exists on Linux only.
not_on_wine = pytest.mark.skipif(ON_WINE, reason="not on Windows")


def command(binary, *args):
    """The argument list that runs binary with args, through Wine when the
    programs are Windows ones."""
    return [WINE, binary, *args] if WINE else [binary, *args]


def program_for(binary, env):
    """binary, or its test build when env gives it a test setting, which
    the shipped program would not read."""
    if not any(name in env for name in TEST_SETTINGS):
        return binary
    assert binary in _TEST_BUILDS, f"{binary} has no test build to take {env}"
    return _TEST_BUILDS[binary]


def program_env(env):
    """env for a run of one of the programs. Under Wine: its prefix and
    quiet debug channels but for Wine's errors in starting a program (as
    tools/with-wine.sh sets them), and a UTF-8 locale (Wine converts the
    Linux arguments and environment by it). USERPROFILE is Wine's to set."""
    if not WINE:
        return env
    e = dict(env)
    for name in ("WINEPREFIX", "WINEDEBUG", "WINESERVER", "WINELOADER"):
        if name in os.environ:
            e[name] = os.environ[name]
    e.setdefault("WINEDEBUG", "-all,err+virtual,err+module")
    e["LANG"] = e["LC_ALL"] = "C.UTF-8"
    return e


# What Wine says (in the channels tools/with-wine.sh turns on) when it could
# not set up a process and ended it before the program ran: the shared user
# data page taken, a DLL that failed to load or start.
WINE_START_ERROR = re.compile(rb"^(?:[0-9a-f]{4}:)?err:(?:virtual|module):.*$", re.M)


def check_wine_started(proc):
    """Fails the test, in Wine's words, when Wine rather than the program
    ended a failed run under it, so that it is not taken for the program's
    own failure (which always says why)."""
    if not WINE or proc.returncode == 0:
        return
    said = WINE_START_ERROR.search(proc.stderr or b"")
    if said:
        name = os.path.basename(proc.args[1])
        pytest.fail(f"Wine could not start {name} (status {proc.returncode}): "
                    f"{said.group(0).decode('utf-8', 'replace')}", pytrace=False)


def run_through_files(argv, input, env, timeout):
    """subprocess.run with the output taken through files rather than pipes.
    A process that a Windows program starts under Wine keeps the Linux
    descriptors of its parent's standard output and error open, whatever
    handles it was given: the pipes of a `ks unlock` would not end while
    its agent runs."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(argv, input=input, env=env, stdout=out, stderr=err,
                              timeout=timeout)
        out.seek(0)
        err.seek(0)
        proc.stdout = out.read()
        proc.stderr = err.read()
    return proc


class Run:
    """The outcome of one program run."""

    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.raw_out = proc.stdout
        self.raw_err = proc.stderr

    def __repr__(self):
        return f"Run(code={self.code}, out={self.out!r}, err={self.err!r})"


class Ks:
    """Runs ks with HOME and KS_VAULT pointing into a temporary directory;
    binary and wine pick another ks, such as the Linux one beside ks.exe."""

    def __init__(self, home, vault, binary=None, wine=True):
        self.home = Path(home)
        self.vault = Path(vault)
        self.binary = binary or KS_BIN
        self.wine = wine
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "KS_VAULT": str(self.vault),
            "KS_MASTER": MASTER,
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "KS_TEST_TIME_SCALE"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def __call__(self, *args, input=b"", env=None, unset=(), timeout=60):
        e = dict(self.env)
        e.update(env or {})
        for name in unset:
            e.pop(name, None)
        if isinstance(input, str):
            input = input.encode()
        binary = program_for(self.binary, e)
        argv = command(binary, *args) if self.wine else [binary, *args]
        if WINE and self.wine:
            proc = run_through_files(argv, input, program_env(e), timeout)
            check_wine_started(proc)
        else:
            proc = subprocess.run(argv, input=input, env=e,
                                  capture_output=True, timeout=timeout)
        return Run(proc)

    def ok(self, *args, **kw):
        r = self(*args, **kw)
        assert r.code == 0, r
        return r


def wait_for(predicate, timeout=20):
    """Polls predicate until it holds or timeout seconds pass; its last
    answer. For what background processes do in their own time."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def _on_copy(tmp_path, prepared):
    """ks on a copy of a prepared vault file at the default path of a home
    directory in tmp_path."""
    vault = tmp_path / "home" / ".config" / "kestrava" / "vault.json"
    vault.parent.mkdir(parents=True)
    shutil.copy(prepared, vault)
    return Ks(tmp_path / "home", vault)


@pytest.fixture(scope="session")
def prepared_vault(tmp_path_factory):
    """A fresh local-only vault file made by `ks init`, to be copied."""
    d = tmp_path_factory.mktemp("prepared")
    ks = Ks(d, d / "vault.json")
    ks.ok("init", "--email", "me@example.com", "--local")
    return d / "vault.json"


@pytest.fixture
def ks(tmp_path, prepared_vault):
    """ks on a private copy of the prepared empty vault."""
    return _on_copy(tmp_path, prepared_vault)


@pytest.fixture(scope="session")
def prepared_cheap_vault(tmp_path_factory):
    """An empty local-only vault file with cheap key-derivation costs, for
    tests that start ks many times; made by the test tool cheap_vault."""
    d = tmp_path_factory.mktemp("prepared-cheap")
    subprocess.run(command(CHEAP_VAULT_BIN, str(d / "vault.json"), "me@example.com"),
                   env=program_env({"KS_MASTER": MASTER, "HOME": str(d)}),
                   check=True, timeout=60)
    return d / "vault.json"


@pytest.fixture
def ks_cheap(tmp_path, prepared_cheap_vault):
    """ks on a private copy of the cheap prepared vault."""
    return _on_copy(tmp_path, prepared_cheap_vault)


@pytest.fixture
def ks_novault(tmp_path):
    """ks with no vault file at its path yet."""
    home = tmp_path / "home"
    home.mkdir()
    return Ks(home, home / ".config" / "kestrava" / "vault.json")

from sync_fixtures import *  # noqa: E402,F401,F403  (sync server fixtures)
