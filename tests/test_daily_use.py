"""The daily-use additions on a local vault: find, one field, JSON
records, one-time codes, the duplicate-name warning, version and
completion scripts."""
import json
import re
import shutil
import subprocess

import pytest

from conftest import not_on_wine

ID_LINE = re.compile(r"^([0-9a-f]{24}) v(\d+)\n$")
SECRET = "JBSWY3DPEHPK3PXP"
AT = {"KS_TEST_OTP_TIME": "1700000000"}  # JBSWY3DPEHPK3PXP gives 324550


def add(ks, name, *flags, password="pw"):
    r = ks("add", name, *flags, input=password + "\n")
    assert r.code == 0, r
    return ID_LINE.match(r.out).group(1)


@pytest.fixture
def filled(ks_cheap):
    ks = ks_cheap
    ks.ids = {
        "github": add(ks, "GitHub", "--user", "ada", "--url", "https://github.com",
                      "--notes", "hub in the notes", "--totp", SECRET, password="gh&pw"),
        "mail": add(ks, "mail", "--user", "ada@example.com", password="m41l"),
        "bank": add(ks, "Bücherei", "--url", "https://hub.example", password=""),
    }
    return ks


def test_find_matches_name_url_and_user_like_the_tool_server(filled):
    ks = filled
    out = ks.ok("find", "HUB").out
    assert [l.split()[1] for l in out.splitlines()] == ["Bücherei", "GitHub"]
    assert out.splitlines()[1] == f"{ks.ids['github'][:8]}  {'GitHub':<24} ada  v1"
    assert ks.ok("find", "example.COM").out.split()[1] == "mail"
    assert ks.ok("find", "notes").out == ""  # notes are never searched
    assert json.loads(ks.ok("find", "ada", "--json").out) == [
        {"id": ks.ids["github"], "name": "GitHub", "url": "https://github.com",
         "username": "ada", "version": 1},
        {"id": ks.ids["mail"], "name": "mail", "url": "", "username": "ada@example.com",
         "version": 1},
    ]
    r = ks("find")
    assert (r.code, r.err) == (1, "ks: usage: ks find QUERY [--json]\n")


def test_get_field_prints_one_value(filled):
    ks = filled
    for field, want in (("password", "gh&pw"), ("user", "ada"), ("url", "https://github.com"),
                        ("notes", "hub in the notes"), ("otp", "324550")):
        r = ks.ok("get", "github", "--field", field, env=AT)
        assert (r.out, r.err) == (want + "\n", ""), field
    r = ks("get", "mail", "--field", "otp")
    assert r.err == ('ks: "mail" has no one-time password secret '
                     "(add one with 'ks edit NAME --totp URI')\n")
    for args, message in ((["--field", "pin"],
                           'unknown field "pin" (want password, user, url, notes or otp)'),
                          (["--field", "user", "--json"], "--field and --json exclude each other")):
        r = ks("get", "github", *args, unset=["KS_MASTER"])
        assert (r.code, r.err) == (1, f"ks: {message}\n")  # before any prompt


def test_json_records_show_secrets_only_when_asked(filled):
    ks = filled
    hidden = json.loads(ks.ok("get", "github", "--json").out)
    assert list(hidden) == ["ID", "N", "At", "name", "username", "url", "notes"]
    shown = json.loads(ks.ok("get", "github", "--json", "--show").out)
    assert (shown["password"], shown["totp"]) == ("gh&pw", SECRET)
    assert '"gh\\u0026pw"' in ks.ok("get", "github", "--json", "--show").out
    ks.ok("edit", "github", "--notes", "second")
    history = json.loads(ks.ok("history", "github", "--json").out)
    assert [(v["N"], v["notes"]) for v in history] == [(1, "hub in the notes"), (2, "second")]
    assert all("password" not in v for v in history)
    listed = json.loads(ks.ok("list", "--json").out)
    assert [e["name"] for e in listed] == ["Bücherei", "GitHub", "mail"]
    assert listed[1] == {"id": ks.ids["github"], "name": "GitHub", "url": "https://github.com",
                         "username": "ada", "version": 2}
    ks.ok("rm", "mail")
    assert [e["name"] for e in json.loads(ks.ok("trash", "--json").out)] == ["mail"]
    assert json.loads(ks.ok("list", "ignored", "-json").out)[0]["name"] == "Bücherei"
    # Without --json, list and trash still ignore their words.
    assert ks.ok("list", "--jsonx").out.startswith(ks.ids["bank"][:8])


def test_otp_and_totp_flag(filled):
    ks = filled
    assert ks.ok("otp", "github", env=AT).out == "324550\n"
    assert ks.ok("otp", "github", env={"KS_TEST_OTP_TIME": "1700000030"}).out != "324550\n"
    uri = "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8"
    ks.ok("edit", "mail", "--totp", f"  {uri} ")
    assert ks.ok("otp", "mail", env={"KS_TEST_OTP_TIME": "59"}).out == "94287082\n"
    assert json.loads(ks.ok("get", "mail", "--json", "--show").out)["totp"] == uri
    r = ks("add", "x", "--totp", "not base32!", unset=["KS_MASTER"])
    assert (r.code, r.err) == (1, "ks: --totp: totp: secret is not Base32\n")
    r = ks("otp")
    assert r.err == "ks: usage: ks otp NAME|ID\n"


def test_adding_a_name_that_exists_warns_with_its_id(filled):
    ks = filled
    r = ks("add", "github", input="pw2\n")
    assert r.code == 0 and ID_LINE.match(r.out)
    assert r.err == (f'warning: "github" is already the name of {ks.ids["github"][:8]}; '
                     "adding another (use ids to tell them apart)\nPassword for entry: ")
    assert len(ks.ok("find", "github").out.splitlines()) == 2


@not_on_wine  # Windows always has its clipboard
def test_copy_without_a_clipboard_names_what_to_install(ks_cheap):
    r = ks_cheap("copy", "x", unset=["KS_MASTER"])
    assert r.code == 1
    assert r.err == ("ks: no clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set (a desktop "
                     "session with wl-clipboard, xclip or xsel installed is needed)\n")
    r = ks_cheap("copy", "x", env={"DISPLAY": ":99", "PATH": "/nonexistent"},
                 unset=["KS_MASTER"])
    assert r.err == "ks: no clipboard tool: install xclip or xsel\n"


def test_version_and_completion_scripts(ks_cheap):
    for word in ("version", "--version"):
        r = ks_cheap.ok(word)
        assert re.fullmatch(r"ks \d+\.\d+\.\d+(\+[0-9a-f]+(-dirty)?)?\n", r.out), r
    r = ks_cheap("completion", "tcsh")
    assert r.err == "ks: usage: ks completion bash|zsh|fish\n"
    for shell in ("bash", "zsh", "fish"):
        script = ks_cheap.ok("completion", shell).out
        assert "__names" in script and "totp" in script
        if shutil.which(shell):
            check = subprocess.run([shell, "-n"], input=script, text=True,
                                   capture_output=True, timeout=30)
            assert check.returncode == 0, check.stderr



# What bash offers for the word being completed (the last one); the entry
# names need an agent, which test_agent covers.
BASH_CASES = [
    (["ks", ""], "init login add list get edit history rm import trash restore "
     "passwd sync gen unlock lock copy find otp read run inject ssh version "
     "completion browser export attach audit phrase status"),
    (["ks", "co"], "copy completion"),
    (["ks", "__"], ""),
    (["ks", "init", "--"], "--email --server --register-code --local"),
    (["ks", "login", "--s"], "--server"),
    (["ks", "edit", "x", "--"], "--user --url --notes --gen --totp --name "
     "--password --phrase --clear --field --hidden-field --tag --untag"),
    (["ks", "list", "--"], "--json --tag"),
    (["ks", "export", "--"], "--format --out --history"),
    (["ks", "audit", "--hibp"], "--hibp --hibp-file"),
    (["ks", "get", "-"], "--show --json --field"),
    (["ks", "history", "--"], "--show --json"),
    (["ks", "trash", "--"], "--json"),
    (["ks", "copy", "x", "--"], "--field --clear"),
    (["ks", "unlock", "--"], "--for --ssh"),
    (["ks", "run", "--e"], "--env --env-file"),
    (["ks", "rm", "--"], ""),
    (["ks", "copy", "--field", ""], "password user url notes otp"),
    (["ks", "get", "x", "--field", "u"], "user url"),
    (["ks", "completion", ""], "bash zsh fish"),
    (["ks", "import", "ex"], "export.csv"),
]


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
@pytest.mark.parametrize("words,want", BASH_CASES)
def test_bash_completes_words_flags_fields_shells_and_files(ks_cheap, tmp_path,
                                                            words, want):
    script = ks_cheap.ok("completion", "bash").out
    (tmp_path / "export.csv").write_text("")
    quoted = " ".join(f"'{w}'" for w in words)
    r = subprocess.run(
        [shutil.which("bash"), "-c", script + f"COMP_WORDS=({quoted}); "
         f"COMP_CWORD={len(words) - 1}; _ks; echo \"${{COMPREPLY[*]}}\""],
        cwd=tmp_path, env={"PATH": "/nonexistent"}, capture_output=True,
        text=True, timeout=30)
    assert (r.stdout, r.stderr) == (want + "\n", ""), r
