"""ks import on real export shapes."""
import re
import shutil
from pathlib import Path

import pytest

from conftest import ON_WINE

FIXTURES = Path(__file__).resolve().parent / "fixtures" / "csv"
SUMMARY = re.compile(r"^imported (\d+), skipped (\d+) \(duplicates or empty rows\)\n"
                     r"The CSV holds plaintext passwords: delete it(?P<more> once you have "
                     r"moved what was not imported)?\.\n$")
# What each export leaves behind: user data in columns nothing takes. The
# exporters' own bookkeeping (type, favorite, guid, times, icons) is never
# named, and folders, groups, tags and fields all have a place now.
LEFT_BEHIND = {
    "chrome.csv": "",
    "firefox.csv": "",
    "bitwarden.csv": "",
    "onepassword.csv": "",
    "keepassxc.csv": "",
    "lastpass.csv": "",
}


def counts(r):
    m = SUMMARY.match(r.out)
    assert m, r
    return int(m.group(1)), int(m.group(2))


@pytest.mark.parametrize("name", sorted(LEFT_BEHIND))
def test_import_then_reimport_adds_nothing(ks, name):
    r = ks.ok("import", str(FIXTURES / name))
    first = counts(r)
    assert first[0] > 0
    # A plain browser export gets exactly the two lines it always got.
    assert r.err == LEFT_BEHIND[name]
    assert bool(SUMMARY.match(r.out).group("more")) == bool(LEFT_BEHIND[name])
    listed = ks.ok("list").out.splitlines()
    assert len(listed) == first[0]
    second = counts(ks.ok("import", str(FIXTURES / name)))
    assert second == (0, first[0] + first[1])
    assert ks.ok("list").out.splitlines() == listed


@pytest.mark.parametrize("name,entry,at,code", [
    ("bitwarden.csv", "Mastodon", 1700000000, "324550"),
    ("keepassxc.csv", "GitLab", 1700000000, "508648"),     # period 60
    ("keepassxc.csv", "Sparkasse", 59, "46119246"),        # SHA-256, 8 digits
])
def test_totp_columns_give_codes(ks, name, entry, at, code):
    ks.ok("import", str(FIXTURES / name))
    env = {"KS_TEST_OTP_TIME": str(at)}
    assert ks.ok("otp", entry, env=env).out == code + "\n"
    assert ks.ok("get", entry, "--field", "otp", env=env).out == code + "\n"


def test_columns_of_the_users_own_are_named_as_left_behind(ks, tmp_path):
    f = tmp_path / "own.csv"
    f.write_text("name,password,folder,Security answer\nbank,pw,Money,blue\n")
    r = ks.ok("import", str(f))
    assert counts(r) == (1, 0)
    assert r.err == 'not imported: column "Security answer" (1 row)\n'
    assert SUMMARY.match(r.out).group("more")


def test_a_row_with_only_a_totp_secret_is_kept(ks, tmp_path):
    f = tmp_path / "otp.csv"
    f.write_text("name,password,One-Time Password,extra\nbank,,JBSWY3DPEHPK3PXP,\n")
    r = ks.ok("import", str(f))
    assert counts(r) == (1, 0) and r.err == ""
    assert ks.ok("otp", "bank", env={"KS_TEST_OTP_TIME": "1700000000"}).out == "324550\n"


def test_chrome_export_contents(ks):
    ks.ok("import", str(FIXTURES / "chrome.csv"))
    out = ks.ok("get", "github.com", "--show").out
    assert '  pass: correct,horse"battery\n' in out
    out = ks.ok("get", "Bücherei München", "--show").out
    assert "  notes: Ausweis-Nr. 4711, gültig bis 2026\nPIN am Automaten: 1234\n" in out
    assert "  pass:  spaced pw \n" in ks.ok("get", "localhost:8443", "--show").out


def test_rows_without_names_use_the_host(ks):
    ks.ok("import", str(FIXTURES / "bitwarden.csv"))
    # user information is dropped, the port kept
    assert "  user: ada_forum\n" in ks.ok("get", "forum.example.net:8080").out
    assert "  name: Wi-Fi at home\n" in ks.ok("get", "wi-fi at home").out


def test_unrecognised_header(ks, tmp_path):
    f = tmp_path / "x.csv"
    f.write_bytes(b'\xef\xbb\xbfPassword,"a ""b"""\np,q\n')
    r = ks("import", str(f))
    assert r.code == 1
    assert r.err == ('ks: after 0 imported: unrecognised CSV header ["\\ufeffPassword" '
                     '"a \\"b\\""]: need a password column and a name or url column\n')


def test_empty_file(ks, tmp_path):
    f = tmp_path / "empty.csv"
    f.write_bytes(b"")
    r = ks("import", str(f))
    assert r.code == 1
    assert r.err == "ks: after 0 imported: reading CSV header: EOF\n"


def test_directory_gives_the_system_reason(ks, tmp_path):
    r = ks("import", str(tmp_path))
    assert r.code == 1
    if ON_WINE:  # Windows refuses to open a directory as a file
        assert r.err == f"ks: open {tmp_path}: permission denied\n"
        return
    assert r.err == ("ks: after 0 imported: reading CSV header: "
                     "read error: is a directory\n")


def test_bad_row_keeps_earlier_rows(ks, tmp_path):
    f = tmp_path / "bad.csv"
    f.write_bytes(b"name,password\r\na,1\r\nb,2\r\nc\"x,3\r\nd,4\r\n")
    r = ks("import", str(f))
    assert r.code == 1
    assert r.err == ('ks: after 2 imported: parse error on line 4, column 2: '
                     'bare " in non-quoted field\n')
    names = [line.split()[1] for line in ks.ok("list").out.splitlines()]
    assert names == ["a", "b"]
    # Re-running after fixing the file adds only what is new.
    f.write_bytes(b"name,password\r\na,1\r\nb,2\r\nc,3\r\nd,4\r\n")
    assert counts(ks.ok("import", str(f))) == (2, 2)


OTHER = re.compile(r"^imported (\d+), skipped (\d+) \(duplicates or empty entries\)\n"
                   r"The file holds plaintext passwords: delete it once you have "
                   r"moved what was not imported\.\n$")


@pytest.mark.parametrize("name,left_out", [
    ("bitwarden.json", "not imported: linked fields (1 entry)\n"
                       "not imported: password history (1 entry)\n"
                       "not imported: items in the trash (1 entry)\n"
                       "not imported: passkeys (1 entry)\n"),
    ("keepassxc.xml", "not imported: attachments (1 entry)\n"),
])
def test_other_formats_are_told_by_their_content(ks, name, left_out):
    r = ks.ok("import", str(FIXTURES.parent / "import" / name))
    m = OTHER.match(r.out)
    assert m, r
    assert r.err == left_out
    imported = int(m.group(1))
    assert len(ks.ok("list").out.splitlines()) == imported
    again = OTHER.match(ks.ok("import", str(FIXTURES.parent / "import" / name)).out)
    assert (int(again.group(1)), int(again.group(2))) == (0, imported + int(m.group(2)))


def test_folders_fields_and_tags_come_along(ks):
    ks.ok("import", str(FIXTURES.parent / "import" / "bitwarden.json"))
    out = ks.ok("get", "Visa").out
    assert "  tags: Finance/Banks\n" in out, out
    assert "    Security code: (hidden, use --show)\n" in out
    assert "    Security code: 737\n" in ks.ok("get", "Visa", "--show").out
    assert " Visa " in ks.ok("list", "--tag", "finance/banks").out
