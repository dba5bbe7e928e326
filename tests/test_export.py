"""ks export and the way back in: each format into an empty vault, and
KeePass XML through Debian's keepassxc-cli in both directions."""
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ON_WINE, Ks

FIXTURES = Path(__file__).resolve().parent / "fixtures" / "import"
KP_PASSWORD = "kp database password"
WARNING = re.compile(r"^exported (\d+) entr(y|ies), (\d+) versions?\n"
                     r"warning: .* holds every password in plaintext: keep it safe "
                     r"and delete it once it has served\n\Z", re.M)


def fresh(tmp_path, prepared_cheap_vault, name):
    """ks on a copy of the empty cheap vault of its own."""
    home = tmp_path / name
    home.mkdir()
    shutil.copy(prepared_cheap_vault, home / "vault.json")
    return Ks(home, home / "vault.json")


def fill(ks, rich):
    """Entries of what every format holds; with rich, also what CSV cannot
    (a hidden field, a second tag)."""
    ks.ok("add", "github", "--user", "ada", "--url", "https://github.com",
          "--notes", "line one\nline two", "--tag", "Work", "--field", "pin=1234",
          "--totp", "JBSWY3DPEHPK3PXP", input="gh-1\n")
    ks.ok("edit", "github", "--password", input='gh-2 <&> "q"\n')
    ks.ok("add", "mail", "--user", "bob@example.com", input=' spaced, "quoted" \n')
    ks.ok("add", "wifi", "--notes", "WPA2", "--field", "SSID=home", input="hunter2\n")
    if rich:
        ks.ok("edit", "mail", "--hidden-field", "recovery=r-1 r-2", "--tag",
              "Personal", "--tag", "Mail")


def records(ks, name=None):
    """Every live entry as get --json --show has it, without its id,
    number and time; or every version of one entry."""
    def bare(r):
        return {k: v for k, v in r.items() if k not in ("ID", "N", "At")}
    if name:
        return [bare(r) for r in json.loads(ks.ok("history", name, "--json", "--show").out)]
    ids = [e["id"] for e in json.loads(ks.ok("list", "--json").out)]
    return sorted((bare(json.loads(ks.ok("get", i, "--json", "--show").out)) for i in ids),
                  key=lambda r: r["name"])


@pytest.mark.parametrize("fmt", ["csv", "json", "keepass-xml"])
def test_export_then_import_into_an_empty_vault_gives_the_same_items(
        ks_cheap, tmp_path, prepared_cheap_vault, fmt):
    rich = fmt != "csv"
    fill(ks_cheap, rich)
    out = tmp_path / f"export.{fmt}"
    r = ks_cheap.ok("export", "--format", fmt, "--out", str(out), "--history")
    m = WARNING.search(r.err)
    assert m and m.group(1) == "3", r.err
    if not ON_WINE:  # Windows has the profile's access rules, not mode bits
        assert oct(os.stat(out).st_mode & 0o777) == "0o600"
    # Down a pipe the same bytes come out.
    assert ks_cheap.ok("export", "--format", fmt, "--history").raw_out == out.read_bytes()

    other = fresh(tmp_path, prepared_cheap_vault, "other")
    r = other.ok("import", str(out))
    assert r.out.startswith("imported 3, skipped 0"), r
    assert records(other) == records(ks_cheap)
    if rich:  # CSV holds the newest version only
        assert records(other, "github") == records(ks_cheap, "github")
    assert other.ok("import", str(out)).out.startswith("imported 0, skipped 3")


def test_what_a_format_cannot_hold_is_named(ks_cheap, tmp_path):
    fill(ks_cheap, rich=True)
    r = ks_cheap.ok("export", "--out", str(tmp_path / "x.csv"), "--history")
    assert r.err.startswith(
        "not exported, in 2 entries: earlier versions (CSV holds the newest)\n"
        "not exported, in 1 entry: tags after the first (CSV has one folder)\n"
        "not exported, in 1 entry: hidden fields (CSV shows them plainly)\n"), r.err


def kpcli(*args, password=KP_PASSWORD):
    """keepassxc-cli, the database password on its standard input (twice
    where it sets one); its standard output."""
    prompts = 2 if args[0] == "import" else 1
    r = subprocess.run(["keepassxc-cli", args[0], "-q", *args[1:]],
                       input=((password + "\n") * prompts).encode(),
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r
    return r.stdout.decode()


def kp_value(db, entry, attribute):
    return kpcli("show", "-s", "-a", attribute, str(db), entry)[:-1]


STANDARD = {"Title", "UserName", "Password", "URL", "Notes", "Uuid", "Tags", "otp"}


def kp_entries(db):
    """Every entry of a KeePass database as keepassxc-cli shows it, in the
    form of ks's records, by name."""
    out = {}
    for path in kpcli("ls", "-R", "-f", str(db)).splitlines():
        if path.endswith("/") or path.startswith("Recycle Bin/"):
            continue
        group, _, title = path.rpartition("/")
        shown = kpcli("show", "-s", "--all", str(db), path)
        keys = re.findall(r"^([^:\n]+): ", shown, re.M)
        # Key lines only: a value's own lines (none here) hold no ": ".
        custom = [k for k in keys if k not in STANDARD]
        rec = {"name": title}
        for attr, key in (("UserName", "username"), ("Password", "password"),
                          ("URL", "url"), ("Notes", "notes"), ("otp", "totp")):
            value = kp_value(db, path, attr) if attr in keys else ""
            if value:
                rec[key] = value
        fields = {k: kp_value(db, path, k) for k in custom}
        tags = ([group] if group else []) + [t for t in kp_value(db, path, "Tags").split(",") if t]
        out[title] = (rec, fields, tags)
    return out


def test_keepass_xml_export_opens_in_keepassxc(ks_cheap, tmp_path):
    fill(ks_cheap, rich=True)
    xml = tmp_path / "ks.xml"
    ks_cheap.ok("export", "--format", "keepass-xml", "--out", str(xml), "--history")
    db = tmp_path / "ks.kdbx"
    kpcli("import", "-t", "100", "-p", str(xml), str(db))
    assert kp_value(db, "Work/github", "Password") == 'gh-2 <&> "q"'
    assert kp_value(db, "mail", "Password") == ' spaced, "quoted" '
    assert kp_value(db, "wifi", "Password") == "hunter2"
    ours = {r["name"]: r for r in records(ks_cheap)}
    for name, (rec, fields, tags) in kp_entries(db).items():
        want = ours[name]
        assert rec == {k: v for k, v in want.items() if k not in ("fields", "tags")}
        assert fields == {f["name"]: f["value"] for f in want.get("fields", [])}
        assert tags == want.get("tags", [])
    assert sorted(kp_entries(db)) == sorted(ours)


def test_keepassxc_export_imports_with_every_entry_as_keepassxc_shows_it(
        ks_cheap, tmp_path):
    # The fixture is KeePassXC's own layout; keepassxc-cli makes a database
    # of it and writes it out again as it writes every export.
    db = tmp_path / "kp.kdbx"
    kpcli("import", "-t", "100", "-p", str(FIXTURES / "keepassxc.xml"), str(db))
    xml = tmp_path / "kp.xml"
    xml.write_text(kpcli("export", "-f", "xml", str(db)))
    r = ks_cheap.ok("import", str(xml))
    assert r.out.startswith("imported 3, skipped 0"), r
    theirs = kp_entries(db)
    ours = {r["name"]: r for r in records(ks_cheap)}
    assert sorted(ours) == sorted(theirs)
    for name, (rec, fields, tags) in theirs.items():
        got = ours[name]
        assert {k: v for k, v in got.items() if k not in ("fields", "tags")} == rec
        assert {f["name"]: f["value"] for f in got.get("fields", [])} == fields
        assert got.get("tags", []) == tags
    # Its history came along as earlier versions, oldest first.
    assert [v["password"] for v in records(ks_cheap, "GitLab")] == [
        "gl-first", "gl-second", "gl-pass-3 <&>"]
