"""ks read, ks run and ks inject end to end: references resolved with
$KS_MASTER and through the agent, a program that prints its environment,
its exit status, --mask, and what ks's own command line shows. On Windows
the program is tests/child_probe.cc, which prints its arguments as the C
runtime parsed them."""
import os
import shutil
import signal
import tempfile
from pathlib import Path

import pytest

from conftest import ON_WINE, not_on_wine

only_on_wine = pytest.mark.skipif(not ON_WINE, reason="Windows only")
CHILD_PROBE = os.environ.get("KS_CHILD_PROBE_BIN", "")

SECRET = "s3cret-Value with spaces"

# Prints TOKEN, the command line of its parent (ks), and splits the secret
# over two writes, which a mask must still catch.
CHILD = r'''
printf 'TOKEN=%s\n' "$TOKEN"
printf 'MASTER=%s\n' "${KS_MASTER-unset}"
tr '\0\n' '  ' < /proc/$PPID/cmdline; echo
printf 's3cret-Val' ; sleep 0.05; printf 'ue with spaces\n'
echo "to stderr: $TOKEN" >&2
exit 3
'''


@pytest.fixture
def run_ks(ks_cheap):
    ks_cheap.ok("add", "api", "--user", "svc", input=SECRET + "\n")
    run = tempfile.mkdtemp(prefix="ks-run-", dir="/tmp")
    os.chmod(run, 0o700)
    ks_cheap.env["XDG_RUNTIME_DIR"] = run
    yield ks_cheap
    ks_cheap("lock")
    shutil.rmtree(run, ignore_errors=True)


@not_on_wine
def test_run_puts_the_value_in_the_environment_only(run_ks):
    r = run_ks("run", "--env", "TOKEN=ks://api/password", "--", "sh", "-c", CHILD)
    assert r.code == 3, r
    lines = r.out.splitlines()
    assert lines[0] == f"TOKEN={SECRET}"
    # The program never sees the master password, and ks's command line
    # holds only the reference.
    assert lines[1] == "MASTER=unset"
    assert "ks://api/password" in lines[2] and SECRET not in lines[2]
    assert lines[3] == SECRET
    assert r.err == f"to stderr: {SECRET}\n"


@not_on_wine
def test_mask_conceals_the_values_in_both_streams(run_ks):
    r = run_ks("run", "--mask", "--env", "TOKEN=ks://api/password", "--",
               "sh", "-c", CHILD)
    assert r.code == 3, r
    assert SECRET not in r.out + r.err
    assert r.out.splitlines()[0] == "TOKEN=<concealed by ks>"
    assert r.out.splitlines()[3] == "<concealed by ks>"
    assert r.err == "to stderr: <concealed by ks>\n"


@not_on_wine
def test_run_through_the_agent_resolves_inherited_references(run_ks, tmp_path):
    run_ks.ok("unlock")
    env_file = tmp_path / "app.env"
    env_file.write_text("# for the app\nexport USER_NAME=ks://api/user\nPLAIN='as is'\n")
    r = run_ks("run", "--env-file", str(env_file), "--", "sh", "-c",
               'echo "$USER_NAME $PLAIN $INHERITED"',
               env={"INHERITED": "ks://api/password"}, unset=["KS_MASTER"])
    assert (r.code, r.err) == (0, ""), r
    assert r.out == f"svc as is {SECRET}\n"


@not_on_wine
@pytest.mark.parametrize("script,status", [
    ("exit 0", 0), ("exit 42", 42), ("kill -TERM $$", 143), ("kill -INT $$", 130),
])
def test_the_programs_status_is_ks_runs(run_ks, script, status):
    r = run_ks("run", "--", "sh", "-c", script)
    assert r.code == status, r


def test_an_unresolved_reference_runs_nothing(run_ks, tmp_path):
    marker = tmp_path / "ran"
    # The probe prints what it was given, so its silence shows it never ran.
    program = [windows_path(CHILD_PROBE), "0"] if ON_WINE else ["touch", str(marker)]
    r = run_ks("run", "--env", "TOKEN=ks://nope/password", "--", *program)
    assert (r.code, r.out) == (1, ""), r
    assert r.err == 'ks: --env TOKEN: reference "ks://nope/password": no entry matches "nope"\n'
    assert not marker.exists()
    r = run_ks("run", "--", "no-such-program-here")
    assert (r.code, r.err) == (1, "ks: no-such-program-here: command not found\n")


def test_read_and_inject(run_ks, tmp_path):
    assert run_ks.ok("read", "ks://api/user").out == "svc\n"
    template = tmp_path / "t.conf"
    template.write_text("token: {{ ks://api/password }}\n")
    out = tmp_path / "out.conf"
    run_ks.ok("inject", "--in", str(template), "--out", str(out))
    assert out.read_text() == f"token: {SECRET}\n"
    if not ON_WINE:  # Windows has the profile's access rules, not mode bits
        assert out.stat().st_mode & 0o777 == 0o600


def windows_path(path):
    """A Linux path as Wine's Windows programs name it."""
    return "Z:" + str(path).replace("/", "\\")


# Arguments the C runtime must get back as they were: blanks, quotes,
# backslashes before a quote and at the end, an empty one, and UTF-8.
ARGS = ["two words", 'say "hi"', "C:\\dir with space\\", 'a\\"b', "", "caf\u00e9"]


@only_on_wine
def test_on_windows_run_gives_the_program_its_arguments_environment_and_status(run_ks):
    r = run_ks("run", "--env", "TOKEN=ks://api/password", "--",
               windows_path(CHILD_PROBE), "3", *ARGS)
    assert r.code == 3, r
    lines = r.out.split("\n")
    assert lines[:len(ARGS)] == [f"arg {a}" for a in ARGS]
    assert lines[len(ARGS):] == [f"TOKEN={SECRET}", "MASTER=unset", SECRET, ""]
    assert r.err == f"to stderr: {SECRET}\n"

    r = run_ks("run", "--mask", "--env", "TOKEN=ks://api/password", "--",
               windows_path(CHILD_PROBE), "0")
    assert r.code == 0, r
    assert SECRET not in r.out + r.err
    assert r.out.splitlines()[-1] == "<concealed by ks>"
    assert r.err == "to stderr: <concealed by ks>\n"


@only_on_wine
@pytest.mark.parametrize("status", [0, 42, 255])
def test_on_windows_the_programs_exit_code_is_ks_runs(run_ks, status):
    r = run_ks("run", "--", windows_path(CHILD_PROBE), str(status))
    assert r.code == status, r


@only_on_wine
def test_on_windows_run_finds_programs_on_the_path_and_through_the_agent(run_ks, tmp_path):
    run_ks.ok("unlock")
    # Wine makes a Windows program's PATH from its own settings and
    # WINEPATH, not from the Linux PATH.
    path = {"WINEPATH": windows_path(Path(CHILD_PROBE).parent)}
    r = run_ks("run", "--", "child_probe", "0", env={**path, "TOKEN": "ks://api/user"},
               unset=["KS_MASTER"])
    assert (r.code, r.out.splitlines()[0]) == (0, "TOKEN=svc"), r
    # cmd.exe, from the system's own directories.
    assert run_ks("run", "--", "cmd", "/c", "exit 7").code == 7
    r = run_ks("run", "--", "no-such-program-here", env=path)
    assert (r.code, r.err) == (1, "ks: no-such-program-here: command not found\n")
