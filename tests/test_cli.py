"""Command entry: usage, dispatch, flags, terminal input and init."""
import json
import os
import re
from pathlib import Path

import pytest

from conftest import MASTER, ON_WINE, not_on_wine

USAGE_HEAD = "ks - Kestrava password manager\n\n  ks init   --email E"
USAGE_TAIL = ("\n\nVault file: $KS_VAULT or ~/.config/kestrava/vault.json. "  # only named: tests never open the real HOME
              "Master password: prompt or $KS_MASTER.\n")


@pytest.mark.parametrize("args", [[], ["help"], ["LIST"], ["frobnicate"], ["-h"]])
def test_usage_on_stdout_status_0(ks, args):
    r = ks(*args)
    assert r.code == 0
    assert r.err == ""
    assert r.out.startswith(USAGE_HEAD)
    assert r.out.endswith(USAGE_TAIL)
    assert "\t" not in r.out
    # The specified lines, then the added commands, then the closing line.
    lines = r.out.splitlines()
    assert lines[16] == "  ks gen    [LEN]"
    assert [l.split()[1] for l in lines[17:34]] == [
        "unlock", "lock", "copy", "find", "otp", "read", "run", "inject", "ssh",
        "version", "completion", "browser", "export", "attach", "audit", "phrase",
        "status"]
    assert len(lines) == 40


def test_usage_lines_exact(ks):
    lines = ks().out.splitlines()
    assert lines[3] == ("  ks login  --email E --server URL       (new device: pull an "
                        "existing account; on an existing vault file:")
    assert lines[4] == " " * 42 + "follow a master-password change, keeping unsynced local edits)"
    assert lines[8] == ("  ks edit   NAME|ID [--user U] [--url URL] [--notes N] [--gen LEN]"
                        "   (appends a new version)")
    assert lines[16] == "  ks gen    [LEN]"


def test_init_local_writes_exact_format(ks_novault):
    r = ks_novault("init", "--email", "me@example.com", "--local", unset=["KS_MASTER"],
                   input=f"{MASTER}\n{MASTER}\n")
    assert r.code == 0, r
    assert r.out == f"created {ks_novault.vault}\n"
    assert r.err == "Master password: Repeat: "
    raw = ks_novault.vault.read_bytes()
    assert not raw.endswith(b"\n")
    if not ON_WINE:  # Windows has the profile's access rules, not mode bits
        assert oct(os.stat(ks_novault.vault).st_mode & 0o777) == "0o600"
        assert oct(os.stat(ks_novault.vault.parent).st_mode & 0o777) == "0o700"
    doc = json.loads(raw)
    assert list(doc) == ["header", "cursor", "versions"]
    assert list(doc["header"]) == ["email", "kdf", "wrappedKey"]
    assert list(doc["header"]["kdf"]) == ["salt", "time", "memKiB", "threads"]
    kdf = doc["header"]["kdf"]
    assert len(kdf["salt"]) == 24 and kdf["salt"].endswith("==")
    assert (kdf["time"], kdf["memKiB"], kdf["threads"]) == (3, 65536, 4)
    assert len(doc["header"]["wrappedKey"]) == 96
    assert doc["cursor"] == "0001-01-01T00:00:00Z"
    assert doc["versions"] is None
    text = raw.decode()
    assert text.startswith('{\n "header": {\n  "email": "me@example.com",\n  "kdf": {\n   "salt": "')
    assert text.endswith('"cursor": "0001-01-01T00:00:00Z",\n "versions": null\n}')
    # Opens again with the same password; a wrong one gets the one error.
    assert ks_novault("list").code == 0
    bad = ks_novault("list", env={"KS_MASTER": MASTER.upper()})
    assert bad.code == 1
    assert bad.err == "ks: decryption failed (wrong master password or corrupt data)\n"


def test_init_on_an_existing_vault_fails_before_any_prompt(ks):
    r = ks("init", "--email", "me@example.com", "--local", unset=["KS_MASTER"])
    assert r.code == 1
    assert r.err == f"ks: {ks.vault} already exists\n"


@pytest.mark.parametrize("args", [
    ["--local"],
    ["--email", "a@b", "--server", "https://x", "--local"],
    ["--email", "a@b"],
    ["--email", "a@b", "--server", ""],
    ["--email", "", "--local"],
])
def test_init_flag_rule(ks_novault, args):
    r = ks_novault("init", *args, unset=["KS_MASTER"])
    assert r.code == 1
    assert r.err == "ks: need --email and exactly one of --server / --local\n"
    assert not ks_novault.vault.exists()


@pytest.mark.parametrize("answers,message", [
    ("a\nb\n", "passwords differ"),
    ("\n\n", "empty master password"),
    ("", "empty master password"),
    ("\nx\n", "passwords differ"),
])
def test_init_password_confirmation(ks_novault, answers, message):
    r = ks_novault("init", "--email", "e@x", "--local", unset=["KS_MASTER"], input=answers)
    assert r.code == 1
    assert r.err.endswith(f"ks: {message}\n")
    assert not ks_novault.vault.exists()


def test_piped_password_crlf_and_no_newline(ks_novault):
    r = ks_novault("init", "--email", "e@x", "--local", unset=["KS_MASTER"],
                   input="pw\r\npw")
    assert r.code == 0, r
    assert ks_novault("list", env={"KS_MASTER": "pw"}).code == 0


def test_empty_env_master_prompts(ks):
    r = ks("list", env={"KS_MASTER": ""}, input=MASTER + "\n")
    assert r.code == 0, r
    assert r.err == "Master password: "


@pytest.mark.parametrize("master", [None, "pw"])
def test_missing_vault_reported_before_any_password(ks_novault, master):
    env = {"KS_MASTER": master} if master else {}
    r = ks_novault("list", unset=["KS_MASTER"], env=env, input="pw\n")
    assert r.code == 1
    assert r.err == f"ks: no vault at {ks_novault.vault}; create one with 'ks init'\n"
    # Other read failures still come after the password, as the open reports them.
    ks_novault.vault.parent.mkdir(parents=True)
    ks_novault.vault.write_text("not json")
    r = ks_novault("list", unset=["KS_MASTER"], input="pw\n")
    assert r.code == 1 and r.err.startswith("Master password: ks: ")


def test_default_vault_path_under_home(ks_novault):
    r = ks_novault("init", "--email", "e@x", "--local", env={"KS_VAULT": ""})
    assert r.code == 0, r
    if ON_WINE:
        # Wine sets USERPROFILE to the profile in its prefix, whatever the
        # caller gave; the path is joined with backslashes.
        m = re.fullmatch(r"created C:\\users\\([^\\]+)\\\.config\\kestrava\\vault\.json\n",
                         r.out)
        assert m, r
        made = (Path(os.environ["WINEPREFIX"]) / "drive_c" / "users" / m.group(1) /
                ".config" / "kestrava" / "vault.json")
        assert made.exists()
        made.unlink()
        return
    path = ks_novault.home / ".config" / "kestrava" / "vault.json"
    assert r.out == f"created {path}\n"
    assert path.exists()


@pytest.mark.parametrize("args,err", [
    (["add", "github", "--nosuch"], "flag provided but not defined: -nosuch\n"),
    (["add", "---user", "x"], "bad flag syntax: ---user\n"),
    (["add", "-=x"], "bad flag syntax: -=x\n"),
    (["add", "github", "--user"], "flag needs an argument: -user\n"),
    (["add", "github", "--gen", "abc"], 'invalid value "abc" for flag -gen: parse error\n'),
    (["add", "github", "--gen=99999999999999999999"],
     'invalid value "99999999999999999999" for flag -gen: value out of range\n'),
    (["get", "github", "--show=maybe"], 'invalid boolean value "maybe" for -show: parse error\n'),
])
def test_flag_errors_status_2(ks, args, err):
    r = ks(*args)
    assert r.code == 2, r
    assert r.out == ""
    assert r.err.startswith(err)
    assert f"Usage of {args[0]}:\n" in r.err


def test_help_lists_flags_status_0(ks):
    r = ks("add", "--help")
    assert r.code == 0
    assert r.out == ""
    assert r.err == ("Usage of add:\n"
                     "  -clear string\n"
                     "    \tempty user, url, notes, totp, fields or tags (repeatable)\n"
                     "  -field string\n    \tset a field: NAME=VALUE (repeatable)\n"
                     "  -gen int\n    \tgenerate password of this length\n"
                     "  -hidden-field string\n"
                     "    \tset a hidden field: NAME=VALUE (repeatable)\n"
                     "  -name string\n    \tnew name of the entry\n"
                     "  -notes string\n    \tnotes\n"
                     "  -password\n"
                     "    \task for the password, also when the entry has one\n"
                     "  -phrase int\n    \tgenerate a passphrase of this many words\n"
                     "  -tag string\n    \tadd a tag (repeatable)\n"
                     "  -totp string\n"
                     "    \tone-time password secret: otpauth:// URI or Base32\n"
                     "  -untag string\n    \tremove a tag (repeatable)\n"
                     "  -url string\n    \turl\n"
                     "  -user string\n    \tusername\n")
    r = ks("init", "-h")
    assert r.code == 0
    assert r.err == ("Usage of init:\n"
                     "  -email string\n    \taccount email\n"
                     "  -local\n    \tlocal-only, never talk to a server\n"
                     "  -register-code string\n    \tserver registration code\n"
                     "  -server string\n    \tserver URL\n")


@not_on_wine  # a Linux pty; Wine gives a Windows program no console on it
def test_console_prompt_does_not_echo(ks):
    """On a terminal the password is read without echo and a line end
    follows the prompt."""
    import pty
    import subprocess
    import time

    master_fd, slave_fd = pty.openpty()
    env = dict(ks.env)
    del env["KS_MASTER"]
    proc = subprocess.Popen([os.environ.get("KS_BIN", "build/ks"), "list"],
                            stdin=slave_fd, stdout=subprocess.PIPE,
                            stderr=slave_fd, env=env)
    os.close(slave_fd)
    seen = b""
    deadline = time.time() + 10
    while b"Master password: " not in seen and time.time() < deadline:
        seen += os.read(master_fd, 1024)
    time.sleep(0.3)  # let echo be switched off before typing
    os.write(master_fd, (MASTER + "\n").encode())
    out, _ = proc.communicate(timeout=30)
    try:
        while True:
            chunk = os.read(master_fd, 1024)
            if not chunk:
                break
            seen += chunk
    except OSError:
        pass
    os.close(master_fd)
    assert proc.returncode == 0
    assert MASTER.encode() not in seen
    assert seen.replace(b"\r", b"") == b"Master password: \n"


def on_console(ks, args, answers):
    """ks with standard input and error on a pty, each answer typed once its
    prompt is there and echo is off; (status, what the pty showed)."""
    import pty
    import subprocess
    import termios

    from conftest import wait_for

    master_fd, slave_fd = pty.openpty()
    proc = subprocess.Popen([os.environ.get("KS_BIN", "build/ks"), *args],
                            stdin=slave_fd, stdout=subprocess.DEVNULL,
                            stderr=slave_fd, env=ks.env)
    seen = b""
    for prompt, answer in answers:
        while prompt.encode() not in seen:
            seen += os.read(master_fd, 1024)
        assert wait_for(lambda: not termios.tcgetattr(slave_fd)[3] & termios.ECHO)
        seen = b""
        os.write(master_fd, (answer + "\n").encode())
    code = proc.wait(timeout=30)
    os.close(slave_fd)
    try:
        while chunk := os.read(master_fd, 1024):
            seen += chunk
    except OSError:
        pass
    os.close(master_fd)
    return code, seen.replace(b"\r", b"")


@not_on_wine  # a Linux pty; Wine gives a Windows program no console on it
def test_an_entry_password_typed_on_a_console_is_asked_twice(ks):
    code, shown = on_console(ks, ["add", "github"],
                             [("Password for entry: ", "typo"), ("Repeat: ", "typed")])
    assert (code, shown) == (1, b"\nks: passwords differ\n")
    assert ks.ok("list").out == ""
    for args in (["add", "github"], ["edit", "github", "--password"]):
        code, _ = on_console(ks, args, [("Password for entry: ", args[0]),
                                        ("Repeat: ", args[0])])
        assert code == 0
    assert ks.ok("get", "github", "--field", "password").out == "edit\n"
