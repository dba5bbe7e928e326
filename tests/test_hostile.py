"""What a hostile or broken peer can do with input that parses fine: a
server that sends versions which do not decrypt, cheap or huge key-derivation
parameters, replies that acknowledge nothing, error bodies full of terminal
controls; a damaged vault file; field values that would rewrite a terminal."""
import json
import os
import re
import subprocess

import pytest

from conftest import KS_BIN, Ks, not_on_wine, program_for
from sync_fixtures import EMAIL

ID_LINE = re.compile(r"^([0-9a-f]{24}) v(\d+)\n")
SYNC_WARNING = "warning: sync failed (changes kept locally): "


def add(dev, name, *flags, pw="pw"):
    r = dev("add", name, *flags, input=pw + "\n")
    assert r.code == 0, r
    return ID_LINE.match(r.out).group(1)


def fresh_device(tmp_path, name="c"):
    home = tmp_path / name
    home.mkdir()
    return Ks(home, home / ".config" / "kestrava" / "vault.json")


def garble(blob):
    """A Base64 blob with one byte of its ciphertext changed."""
    i = len(blob) // 2
    return blob[:i] + ("A" if blob[i] != "A" else "B") + blob[i + 1:]


def test_sync_stores_no_pulled_version_that_does_not_decrypt(devices):
    entry_id = add(devices.a, "GitHub")
    good = devices.server.version(entry_id, 1)
    fields = ("entryId", "n", "blob", "createdAt")
    garbled = {k: good[k] for k in fields} | {"n": 2, "blob": garble(good["blob"])}
    moved = {k: good[k] for k in fields} | {"n": 3}  # replayed under another number
    devices.server.store(garbled)
    devices.server.store(moved)

    r = devices.b.ok("sync")
    assert r.out == "pushed 0, pulled 1\n"
    assert r.err == (
        f"warning: pulled version 2 of entry {entry_id} does not decrypt; not stored\n"
        f"warning: pulled version 3 of entry {entry_id} does not decrypt; not stored\n")
    stored = json.loads(devices.b.vault.read_text())["versions"]
    assert [(v["entryId"], v["n"]) for v in stored] == [(entry_id, 1)]
    # The automatic sync of list pulls them again (the pull overlaps the
    # last minute) and refuses them again; the entry itself reads fine.
    listed = devices.b.ok("list")
    assert "GitHub" in listed.out and listed.err == r.err


def test_a_damaged_version_in_the_file_hides_only_its_entry(ks):
    first = add(ks, "first")
    add(ks, "second")
    doc = json.loads(ks.vault.read_text())
    doc["versions"][0]["blob"] = garble(doc["versions"][0]["blob"])
    ks.vault.write_text(json.dumps(doc, indent=1))
    skipped = f"warning: version 1 of entry {first} does not decrypt; skipped\n"

    r = ks.ok("list")
    assert "second" in r.out and "first" not in r.out
    assert r.err == skipped
    r = ks.ok("get", "second")
    assert "  name: second\n" in r.out and r.err == skipped
    r = ks("get", "first")
    assert r.code == 1 and r.err == skipped + 'ks: no entry matches "first"\n'


def test_key_derivation_parameters_are_bounded(devices, ks, tmp_path):
    # From a server, cheaper than the floor: nothing is derived or sent.
    kdf = devices.server._state.accounts[EMAIL]["header"]["kdf"]
    kdf.update(time=1, memKiB=8192)
    devices.server.clear_requests()
    r = fresh_device(tmp_path)("login", "--email", EMAIL, "--server", devices.server.url)
    assert (r.code, r.err) == (
        1, "ks: key-derivation parameters out of range (time 1, memory 8192 KiB, lanes 4)\n")
    assert devices.server.recorded("POST", "/v1/login") == []

    # From a file, beyond the ceiling: refused before anything is allocated.
    for field, value, want in [
            ("time", 4294967295, "time 4294967295, memory 65536 KiB, lanes 4"),
            ("memKiB", 1048577, "time 3, memory 1048577 KiB, lanes 4")]:
        doc = json.loads(ks.vault.read_text())
        saved = doc["header"]["kdf"][field]
        doc["header"]["kdf"][field] = value
        ks.vault.write_text(json.dumps(doc))
        r = ks("list")
        assert (r.code, r.err) == (
            1, f"ks: key-derivation parameters out of range ({want})\n")
        doc["header"]["kdf"][field] = saved
        ks.vault.write_text(json.dumps(doc))


def test_a_push_reply_that_names_nothing_is_a_refusal(devices):
    devices.server.inject(method="PUT", path="/v1/versions", status=200, body=b"{}")
    r = devices.a("add", "x", input="pw\n")
    entry_id = ID_LINE.match(r.out).group(1)
    assert r.err.endswith(f"{SYNC_WARNING}push {entry_id} v1: the server did not "
                          "acknowledge it\n")
    version = json.loads(devices.a.vault.read_text())["versions"][0]
    assert version["serverTime"] == "0001-01-01T00:00:00Z"


@not_on_wine  # held here by a Linux flock, which Windows file locks do not see
def test_rows_of_a_failed_import_are_never_pushed(devices, tmp_path):
    import fcntl
    csv = tmp_path / "in.csv"
    csv.write_text("name,password\na,1\nb,2\n")
    lock = open(str(devices.a.vault) + ".lock", "a")
    try:
        # Another process holds the lock past the (scaled) wait: the save
        # of the import fails, and so does the save of the sync after it.
        fcntl.flock(lock, fcntl.LOCK_EX)
        r = devices.a("import", str(csv), env={"KS_TEST_TIME_SCALE": "0.02"})
    finally:
        lock.close()
    assert r.code == 1
    assert r.err.endswith(f"ks: after 0 imported: vault is busy: another process "
                          f"holds {devices.a.vault}.lock\n"), r
    assert devices.server.recorded("PUT", "/v1/versions") == []
    assert devices.a.ok("list").out == ""
    assert devices.server.recorded("PUT", "/v1/versions") == []


def test_server_text_in_errors_is_escaped_and_cut(devices):
    devices.server.inject(status=503, body=b"\x1b]52;c;AAAA\x07\x1b[2J" * 100)
    r = devices.a("sync")
    assert r.code == 1
    prefix = f"ks: POST {devices.server.url}/v1/login: 503 "
    assert r.err.startswith(prefix + "\\x1b]52;c;AAAA\\x07\\x1b[2J\\x1b]52")
    assert "\x1b" not in r.err and "\x07" not in r.err
    body = r.err[len(prefix):-1]
    assert body.endswith("\u2026") and len(body[:-1].encode()) <= 512


def test_userinfo_in_a_server_url_is_refused_without_echoing_it(ks_novault):
    for command in ("init", "login"):
        r = ks_novault(command, "--email", EMAIL, "--server",
                       "https://me:hunter2@example.com")
        assert r.code == 1 and "hunter2" not in r.err, r
        assert "user name or password" in r.err
    assert not ks_novault.vault.exists()


def test_plain_http_to_another_host_draws_one_warning(ks_novault):
    # A documentation address: nothing answers, the exchange limit (scaled
    # down) ends the attempt.
    r = ks_novault("login", "--email", EMAIL, "--server", "http://192.0.2.1:9",
                   env={"KS_TEST_TIME_SCALE": "0.02"})
    assert r.code == 1
    assert r.err.count("warning: the server http://192.0.2.1:9 is plain http: "
                       "the auth key travels unencrypted\n") == 1, r


def run_on_pty(env, *args):
    """ks with standard output on a terminal: everything it wrote there."""
    import pty
    master_fd, slave_fd = pty.openpty()
    proc = subprocess.Popen([program_for(KS_BIN, env), *args], stdin=subprocess.DEVNULL,
                            stdout=slave_fd, stderr=subprocess.PIPE, env=env)
    os.close(slave_fd)
    seen = b""
    while True:
        try:
            chunk = os.read(master_fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    proc.wait(timeout=30)
    os.close(master_fd)
    assert proc.returncode == 0, proc.stderr.read()
    return seen.replace(b"\r\n", b"\n")


@not_on_wine  # a Linux pty; Wine gives a Windows program no console on it
def test_field_values_are_escaped_on_a_terminal_and_exact_in_a_pipe(ks, tmp_path):
    hostile = "a\x1b]0;pwned\x07b\rc\u009bd\te"
    csv = tmp_path / "in.csv"
    csv.write_text(f'name,password,notes\n"{hostile}",pw,"{hostile}"\n',
                   encoding="utf-8")
    ks.ok("import", str(csv))
    entry_id = json.loads(ks.ok("list", "--json").out)[0]["id"]
    escaped = b"a\\x1b]0;pwned\\x07b\\rc\\u009bd\te"

    for args, want in [
            (("get", entry_id, "--show"), b"  notes: " + escaped + b"\n"),
            (("get", entry_id, "--field", "notes"), escaped + b"\n"),
            (("list",), escaped),
            (("find", "pwned"), escaped),
            (("history", entry_id), b"  name: " + escaped + b"\n")]:
        shown = run_on_pty(ks.env, *args)
        assert want in shown, (args, shown)
        assert b"\x1b" not in shown and b"\x07" not in shown
        piped = ks.ok(*args).raw_out
        assert hostile.encode() in piped, args
