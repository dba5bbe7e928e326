"""The entry commands on a local-only vault."""
import json
import re

import pytest

ALPHABET = set("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%^&*-_=+")
ID_LINE = re.compile(r"^([0-9a-f]{24}) v(\d+)\n$")


def add(ks, name, *flags, password="pw"):
    r = ks("add", name, *flags, input=password + "\n")
    assert r.code == 0, r
    m = ID_LINE.match(r.out)
    assert m, r.out
    return m.group(1)


def block(n, name, user="", url="", pw="(hidden, use --show)", notes=""):
    return (f"  name: {name}\n  user: {user}\n  url:  {url}\n"
            f"  pass: {pw}\n  notes: {notes}\n")


def test_add_get_list(ks):
    r = ks("add", "--user", "bob", "github", "--url", "https://github.com",
           "--notes", "work", input="s3cret\n")
    assert r.code == 0, r
    assert r.err == "Password for entry: "
    entry_id = ID_LINE.match(r.out).group(1)

    got = ks.ok("get", "github")
    head, rest = got.out.split("\n", 1)
    assert re.fullmatch(r"v1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", head)
    assert rest == block(1, "github", "bob", "https://github.com", notes="work")
    shown = ks.ok("get", "GITHUB", "--show")
    assert "  pass: s3cret\n" in shown.out
    assert "  pass: (hidden, use --show)\n" in ks.ok("get", "github", "-show=false").out

    listing = ks.ok("list").out
    assert listing == f"{entry_id[:8]}  {'github':<24} bob  v1\n"


def test_gen_flag_and_empty_password(ks):
    r = ks("add", "site", "--gen", "20")
    assert r.code == 0, r
    m = re.fullmatch(r"generated password: (\S{20})\n", r.err)
    assert m and set(m.group(1)) <= ALPHABET
    assert f"  pass: {m.group(1)}\n" in ks.ok("get", "site", "--show").out
    # --gen 0 counts as absent: the password is asked for, and may be empty.
    r = ks("add", "other", "--gen", "0", input="\n")
    assert r.code == 0 and r.err == "Password for entry: "
    assert "  pass: \n" in ks.ok("get", "other", "--show").out


@pytest.mark.parametrize("args", [["add", "site", "--gen", "20"],
                                  ["add", "site", "--phrase", "4"],
                                  ["edit", "old", "--gen", "20"]])
def test_a_generated_password_is_shown_only_once_saved(ks_cheap, args):
    """Shown for a save that then failed, it would be taken into use while
    the vault never got it."""
    add(ks_cheap, "old")
    ks_cheap.vault.chmod(0o400)
    before = ks_cheap.vault.read_bytes()
    r = ks_cheap(*args)
    assert (r.code, r.out) == (1, "")
    assert r.err == f"ks: {ks_cheap.vault}: vault file is read-only\n"
    assert ks_cheap.vault.read_bytes() == before
    assert ks_cheap.vault.stat().st_mode & 0o777 == 0o400


@pytest.mark.parametrize("args,msg", [
    (["add"], "usage: ks add NAME [flags]"),
    (["add", "a", "b"], "usage: ks add NAME [flags]"),
    (["edit"], "usage: ks edit NAME [flags]"),
    (["get"], "usage: ks get NAME|ID [--show]"),
    (["history", "a", "b"], "usage: ks history NAME|ID [--show]"),
    (["rm"], "usage: ks rm NAME|ID"),
    (["restore", "a", "b"], "usage: ks restore NAME|ID"),
    (["import"], "usage: ks import FILE"),
    (["add", "x", "--gen", "4097"], "password length must be between 0 and 4096"),
])
def test_usage_errors_before_any_prompt(ks, args, msg):
    r = ks(*args, unset=["KS_MASTER"])
    assert r.code == 1
    assert r.err == f"ks: {msg}\n"


def test_flags_mixed_with_words(ks):
    add(ks, "github", "--user", "bob", "--url", "x")
    assert "  user: bob\n  url:  x\n" in ks.ok("get", "github").out
    r = ks("add", "--", "-dash2", input="p\n")
    assert r.code == 0
    assert ks.ok("get", "--", "-dash2").out.count("name: -dash2") == 1


def test_edit_keeps_name_and_password(ks):
    entry_id = add(ks, "GitHub", "--user", "bob", password="keep")
    r = ks("edit", entry_id[:6], "--user", "", "--url", "https://gh", "--notes", "n")
    assert r.code == 0, r
    assert r.out == f"{entry_id} v2\n"
    assert r.err == ""  # a password exists: none is asked for
    out = ks.ok("get", "github", "--show").out
    assert block(2, "GitHub", "bob", "https://gh", "keep", "n") in out
    # Editing an entry without a password asks for one.
    add(ks, "bare", password="")
    r = ks("edit", "bare", input="newpw\n")
    assert r.err == "Password for entry: "
    assert "  pass: newpw\n" in ks.ok("get", "bare", "--show").out
    # --gen replaces an existing password.
    r = ks("edit", "bare", "--gen", "8")
    assert r.code == 0 and r.err.startswith("generated password: ")


def test_prefix_and_ambiguity(ks):
    a = add(ks, "twin")
    b = add(ks, "twin")
    r = ks("get", "twin")
    assert r.code == 1
    # The lookup's error, then one line per candidate.
    first, *candidates = r.err.splitlines()
    assert first == 'ks: "twin" is ambiguous (2 matches); use the id'
    assert sorted(candidates) == sorted([f"  {a[:8]}  twin", f"  {b[:8]}  twin"])
    assert ks.ok("get", a).out.count("name: twin") == 1
    if a[:4] != b[:4]:
        assert ks.ok("get", a[:4]).out.count("name: twin") == 1
    r = ks("get", a[:3])
    assert r.code == 1 and r.err == f'ks: no entry matches "{a[:3]}"\n'
    r = ks("get", "nothing\there")
    assert r.err == 'ks: no entry matches "nothing\\there"\n'


def test_rm_trash_history_restore(ks):
    entry_id = add(ks, "mail", "--user", "me", password="pw1")
    r = ks("rm", "mail")
    assert r.code == 0 and r.out == "" and r.err == ""
    assert ks("get", "mail").err == 'ks: no entry matches "mail"\n'
    assert ks.ok("list").out == ""
    assert ks.ok("trash").out == f"{entry_id[:8]}  {'mail':<24} deleted at v2\n"
    hist = ks.ok("history", "mail", "--show").out
    assert hist.count("\nv") == 1 and hist.startswith("v1 ")
    assert "v2 " in hist and block(2, "mail", pw="") in hist
    r = ks("restore", "mail")
    assert r.out == f"{entry_id} v3\n"
    assert "  user: me\n" in ks.ok("get", "mail").out
    assert ks.ok("trash").out == ""
    r = ks("restore", "mail")
    assert r.code == 1 and r.err == 'ks: no entry matches "mail"\n'


def test_history_prefers_single_deleted_when_live_ambiguous(ks):
    add(ks, "dup")
    add(ks, "dup")
    gone = add(ks, "dup")
    ks.ok("rm", gone)
    hist = ks.ok("history", "dup").out
    assert hist.startswith("v1 ") and "v2 " in hist
    assert ks("get", "dup").err.startswith(
        'ks: "dup" is ambiguous (2 matches); use the id\n  ')


def test_rm_takes_dash_word_as_query(ks):
    assert ks("add", "--", "-x", input="p\n").code == 0
    assert ks("rm", "-x").code == 0


def test_list_long_names_and_short_ids(ks):
    add(ks, "a" * 30, "--user", "u")
    add(ks, "b")
    lines = ks.ok("list").out.splitlines()
    assert lines[0].endswith("  " + "a" * 30 + " u  v1")
    assert re.fullmatch(r"[0-9a-f]{8}  b {26}v1", lines[1])


def test_list_pads_by_code_points(ks):
    add(ks, "café")
    line = ks.ok("list").out
    assert line[10:10 + 25] == "café" + " " * 21


@pytest.mark.parametrize("args,length", [
    ([], 24), (["40"], 40), (["abc"], 24), (["0"], 0), (["0x10"], 16),
    (["010"], 8), ([" 12xyz"], 12), (["5", "9"], 5), (["32"], 32), (["33"], 33),
    (["4096"], 4096), (["\u00a0\u300040"], 40),
])
def test_gen(ks_novault, args, length):
    r = ks_novault("gen", *args, unset=["KS_MASTER"])
    assert r.code == 0, r
    assert r.out.endswith("\n") and len(r.out) == length + 1
    assert set(r.out[:-1]) <= ALPHABET
    assert r.err == ""


@pytest.mark.parametrize("arg", ["-1", "4097"])
def test_gen_rejects_bad_lengths(ks_novault, arg):
    r = ks_novault("gen", arg)
    assert r.code == 1
    assert r.err == "ks: password length must be between 0 and 4096\n"


def test_import_missing_file_before_password(ks):
    r = ks("import", "/nonexistent/x.csv", unset=["KS_MASTER"])
    assert r.code == 1
    assert r.err == "ks: open /nonexistent/x.csv: no such file or directory\n"


def test_vault_keeps_every_version(ks):
    add(ks, "e", password="1")
    ks.ok("edit", "e", "--notes", "n2")
    ks.ok("rm", "e")
    doc = json.loads(ks.vault.read_text())
    assert [v["n"] for v in doc["versions"]] == [1, 2, 3]
    assert all(v["serverTime"] == "0001-01-01T00:00:00Z" for v in doc["versions"])
    assert all(v["createdAt"].endswith("Z") for v in doc["versions"])
