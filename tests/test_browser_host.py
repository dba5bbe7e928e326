"""The browser host's protocol with real ks processes: each request type,
the same-site rule against look-alikes, suffixes, schemes, addresses and
localhost, a locked vault, and frames that are malformed, oversized or cut
short."""
import json
import os
import re
import struct
import subprocess
from pathlib import Path

import pytest

from browser_fixtures import CHROMIUM_ORIGIN, Host, browser_ks, frame  # noqa: F401
from conftest import KS_BIN, ON_WINE, command, not_on_wine, program_env

only_on_wine = pytest.mark.skipif(not ON_WINE, reason="Windows only")

# RFC 6238's SHA-1 secret; its code at second 59, cut to six digits.
RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
RFC_CODE_AT_59 = "287082"
REFUSED = {"ok": False, "error": "entry does not belong to this site"}
LOCKED = {"ok": False, "error": "locked", "hint": "run ks unlock"}

# name, username, url; each gets the password "pw-" + name.
ENTRIES = [
    ("github", "ada", "https://github.com/login"),
    ("gist", "bob", "gist.github.com"),
    ("lookalike", "ada", "https://github.com.evil.example"),
    ("plain", "ada", "http://github.com"),
    ("shop", "cy", "https://www.example.co.uk"),
    ("ip", "dee", "http://127.0.0.1:8080/login"),
    ("local", "eve", "http://localhost:3000"),
]

# The page's origin, and the names the list gives it, best first.
LISTS = [
    ("https://github.com", ["github", "gist"]),
    ("https://gist.github.com", ["gist", "github"]),
    ("http://github.com", ["plain"]),
    ("https://github.com.evil.example", ["lookalike"]),
    ("https://evilgithub.com", []),
    ("https://login.example.co.uk", ["shop"]),
    ("https://other.co.uk", []),
    ("https://co.uk", []),
    ("http://127.0.0.1:8080", ["ip"]),
    ("http://127.0.0.1:9090", ["ip"]),
    ("http://10.0.0.1:8080", []),
    ("https://127.0.0.1:8080", []),
    ("http://localhost:3000", ["local"]),
    ("http://localhost:8080", ["local"]),
    ("http://app.localhost:3000", []),
]


@pytest.fixture
def host_ks(browser_ks):
    ks = browser_ks
    for name, user, url in ENTRIES:
        args = ["add", name, "--user", user, "--url", url]
        if name == "github":
            args += ["--totp", RFC_SECRET]
        ks.ok(*args, input=f"pw-{name}\n")
    ks.ok("unlock")
    ks.ids = {e["name"]: e["id"] for e in json.loads(ks.ok("list", "--json").out)}
    return ks


def test_every_request_type_through_one_long_lived_host(host_ks):
    ks = host_ks
    host = Host(ks, env={"KS_TEST_OTP_TIME": "59"})
    version = ks.ok("version").out.strip()
    assert host.ask({"type": "status"}) == {"ok": True, "locked": False,
                                            "version": version}

    for origin, names in LISTS:
        got = host.ask({"type": "list", "origin": origin})
        assert got["ok"], (origin, got)
        assert [e["name"] for e in got["entries"]] == names, origin
        for e in got["entries"]:
            # Nothing secret in a listing.
            assert set(e) == {"id", "name", "username", "url", "totp"}
    github = host.ask({"type": "list", "origin": "https://github.com"})["entries"][0]
    assert github == {"id": ks.ids["github"], "name": "github", "username": "ada",
                      "url": "https://github.com/login", "totp": True}

    def fill(origin, name):
        return host.ask({"type": "fill", "origin": origin, "id": ks.ids[name]})

    assert fill("https://github.com", "github") == {
        "ok": True, "username": "ada", "password": "pw-github",
        "totp": RFC_CODE_AT_59}
    assert fill("https://www.github.com", "gist") == {
        "ok": True, "username": "bob", "password": "pw-gist"}
    assert fill("http://127.0.0.1:8080", "ip")["password"] == "pw-ip"
    for origin, name in [("https://github.com", "lookalike"),
                         ("https://github.com.evil.example", "github"),
                         ("https://evilgithub.com", "github"),
                         ("http://github.com", "github"),
                         ("https://github.com", "plain"),
                         ("https://other.co.uk", "shop"),
                         ("http://localhost:8080", "ip"),
                         ("http://127.0.0.1:3000", "local")]:
        assert fill(origin, name) == REFUSED, (origin, name)
    assert host.ask({"type": "fill", "origin": "https://github.com",
                     "id": "0" * 24}) == REFUSED

    # A new login, then a new password for it from another page of the site.
    made = host.ask({"type": "save", "origin": "https://accounts.example.org",
                     "username": "fay", "password": "first"})
    assert made["ok"] and made["created"] and made["version"] == 1, made
    again = host.ask({"type": "save", "origin": "https://www.example.org",
                      "username": "fay", "password": "second"})
    assert again == {"ok": True, "id": made["id"], "version": 2, "created": False}
    shown = json.loads(ks.ok("get", made["id"], "--json", "--show").out)
    assert (shown["name"], shown["url"], shown["username"], shown["password"]) == (
        "accounts.example.org", "https://accounts.example.org", "fay", "second")
    # Saved for https, it is not offered to the same site in clear.
    assert host.ask({"type": "list", "origin": "http://www.example.org"}) == {
        "ok": True, "entries": []}

    generated = host.ask({"type": "generate", "length": 40})
    assert generated["ok"] and len(generated["password"]) == 40
    assert re.fullmatch(r"[a-km-zA-HJ-NP-Z2-9!@#$%^&*\-_=+]{40}",
                        generated["password"])
    assert len(host.ask({"type": "generate"})["password"]) == 24

    code, err = host.close()
    assert (code, err) == (0, "")


def test_bad_requests_get_error_replies_and_the_host_serves_on(host_ks):
    host = Host(host_ks)
    cases = [
        (b"{not json", "malformed request: "),
        (b"[1,2]", "malformed request: request is not an object"),
        (b"", "malformed request: "),
        (b"\xff\xfe", "malformed request: "),
        (b'{"origin":"https://github.com"}', "request has no type"),
        (b'{"type":"delete"}', 'unknown request type "delete"'),
        (b'{"type":"list"}', "list needs an origin"),
        (b'{"type":"list","origin":"chrome-extension://abc"}',
         'origin "chrome-extension://abc" is not http or https'),
        (b'{"type":"list","origin":"https://github.com/login"}',
         'origin "https://github.com/login" has more than a scheme, host and port'),
        (b'{"type":"fill","origin":"https://github.com"}', "fill needs an id"),
        (b'{"type":"save","origin":"https://github.com","username":"u"}',
         "save needs a password"),
        (b'{"type":"generate","length":0}', "length must be between 1 and 128"),
        (b'{"type":"generate","length":129}', "length must be between 1 and 128"),
        (b'{"type":"generate","length":"24"}', "malformed request: length: "),
    ]
    for body, error in cases:
        host.send(frame(body))
        got = host.reply()
        assert got["ok"] is False and got["error"].startswith(error), (body, got)
        assert set(got) == {"ok", "error"}
    assert host.ask({"type": "status"})["ok"] is True
    assert host.close() == (0, "")


@pytest.mark.parametrize("raw, reply, err", [
    # A length past 1 MiB: the error is the last reply, and the host ends.
    (struct.pack("=I", (1 << 20) + 1), "request of 1048577 bytes: request exceeds 1 MiB",
     "ks: request of 1048577 bytes: request exceeds 1 MiB\n"),
    (b"\xff\xff\xff\xff" + b"{}", "request of 4294967295 bytes: request exceeds 1 MiB",
     "ks: request of 4294967295 bytes: request exceeds 1 MiB\n"),
    # Input that ends inside a frame has no reply.
    (struct.pack("=I", 100) + b'{"type":', None,
     "ks: input ended after 8 of a frame's 100 bytes\n"),
    (b"\x01\x00", None, "ks: input ended inside a frame's length\n"),
])
def test_frames_that_cannot_be_followed_end_the_host(host_ks, raw, reply, err):
    host = Host(host_ks)
    assert host.ask({"type": "status"})["ok"] is True
    host.send(raw)
    if reply is not None:
        assert host.reply() == {"ok": False, "error": reply}
    assert host.close() == (1, err)


def test_the_largest_request_is_read_whole(host_ks):
    host = Host(host_ks)
    body = json.dumps({"type": "status", "pad": ""}).encode()
    body = body[:-2] + b"x" * ((1 << 20) - len(body)) + b'"}'
    assert len(body) == 1 << 20
    host.send(frame(body))
    assert host.reply()["ok"] is True
    assert host.close() == (0, "")


def test_a_locked_vault_serves_only_status_and_generate(host_ks):
    ks = host_ks
    host = Host(ks)
    assert host.ask({"type": "list", "origin": "https://github.com"})["ok"] is True
    # The host asks the agent before each request: ks lock stops it at once.
    ks.ok("lock")
    for request in [{"type": "list", "origin": "https://github.com"},
                    {"type": "fill", "origin": "https://github.com",
                     "id": ks.ids["github"]},
                    {"type": "save", "origin": "https://github.com",
                     "username": "ada", "password": "x"}]:
        assert host.ask(request) == LOCKED, request
    status = host.ask({"type": "status"})
    assert status["ok"] is True and status["locked"] is True
    assert len(host.ask({"type": "generate", "length": 8})["password"]) == 8
    # It never prompts, whatever its input and environment.
    assert host.close() == (0, "")
    # Unlocked again, the same running host serves again.
    ks.ok("unlock")
    host = Host(ks)
    assert host.ask({"type": "list", "origin": "https://github.com"})["ok"] is True
    assert host.close() == (0, "")


@not_on_wine
def test_install_writes_manifests_naming_a_wrapper_and_uninstall_removes_them(browser_ks):
    ks = browser_ks
    home = ks.home
    r = ks.ok("browser", "install")
    wrapper = home / ".local" / "share" / "kestrava" / "browser-host"
    folders = {
        "chromium": home / ".config" / "chromium" / "NativeMessagingHosts",
        "chrome": home / ".config" / "google-chrome" / "NativeMessagingHosts",
        "firefox": home / ".mozilla" / "native-messaging-hosts",
    }
    assert r.out.splitlines() == [f"installed {wrapper}"] + [
        f"installed {d / 'dev.kestrava.ks.json'} ({b})" for b, d in folders.items()]
    assert (wrapper.stat().st_mode & 0o777) == 0o700
    script = wrapper.read_text()
    assert script.startswith("#!/bin/sh\n")
    assert f"KS_VAULT='{ks.vault}'" in script
    assert script.endswith(" browser-host \"$@\"\n")
    for browser, d in folders.items():
        m = json.loads((d / "dev.kestrava.ks.json").read_text())
        assert m["name"] == "dev.kestrava.ks" and m["type"] == "stdio"
        assert m["path"] == str(wrapper)
        if browser == "firefox":
            assert m["allowed_extensions"] == ["ks@kestrava.dev"]
        else:
            assert m["allowed_origins"] == [
                "chrome-extension://dgojfmkimcppkebjibocmbdggjblpnkb/"]

    # The wrapper runs this ks's host, on this vault.
    ks.ok("unlock")
    env = {k: v for k, v in ks.env.items() if k not in ("KS_MASTER", "KS_VAULT")}
    p = subprocess.run([str(wrapper), "chrome-extension://x/"],
                       input=frame('{"type":"status"}'), capture_output=True,
                       env=env, timeout=30)
    assert p.returncode == 0, p
    assert json.loads(p.stdout[4:])["locked"] is False

    r = ks("browser", "install", "--dir", str(home / "x"))
    assert (r.code, r.err) == (1, "ks: --dir takes one browser: add --browser "
                                  "chromium, chrome or firefox\n")
    r = ks("browser", "install", "--browser", "safari")
    assert r.code == 1 and "unknown browser \"safari\"" in r.err
    ks.ok("browser", "install", "--browser", "firefox", "--dir", str(home / "x"))
    assert "allowed_extensions" in (home / "x" / "dev.kestrava.ks.json").read_text()

    r = ks.ok("browser", "uninstall")
    assert sorted(r.out.splitlines()) == sorted(
        [f"removed {d / 'dev.kestrava.ks.json'}" for d in folders.values()] +
        [f"removed {wrapper}"])
    assert not wrapper.exists()
    assert ks.ok("browser", "uninstall").out == ""


WINDOWS_KEYS = {
    "chromium": r"Software\Chromium\NativeMessagingHosts\dev.kestrava.ks",
    "chrome": r"Software\Google\Chrome\NativeMessagingHosts\dev.kestrava.ks",
    "edge": r"Software\Microsoft\Edge\NativeMessagingHosts\dev.kestrava.ks",
    "firefox": r"Software\Mozilla\NativeMessagingHosts\dev.kestrava.ks",
}


def registry(key, value=None):
    """A text value under HKEY_CURRENT_USER as Wine's reg.exe reads it (the
    key's default value unless one is named); None when it is not there."""
    which = ["/v", value] if value else ["/ve"]
    p = subprocess.run(command("reg", "query", f"HKCU\\{key}", *which),
                       capture_output=True, env=program_env({}), timeout=60)
    m = re.search(r"REG_SZ\s+(.*?)\r?\n", p.stdout.decode())
    return m.group(1) if p.returncode == 0 and m else None


def in_prefix(path):
    """Where a path on Wine's C: drive is on Linux."""
    assert path.startswith("C:\\"), path
    return Path(os.environ["WINEPREFIX"]) / "drive_c" / path[3:].replace("\\", "/")


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


@only_on_wine
def test_on_windows_install_registers_manifests_naming_ks_exe(browser_ks):
    ks = browser_ks
    lines = ks.ok("browser", "install").out.splitlines()
    files = {}
    for (browser, key), installed, registered in zip(WINDOWS_KEYS.items(), lines[::2],
                                                      lines[1::2]):
        m = re.fullmatch(r"installed (C:\\.*\\Kestrava\\NativeMessagingHosts\\"
                         + browser + r"\\dev\.kestrava\.ks\.json) \(" + browser + r"\)",
                         installed)
        assert m, installed
        files[browser] = m.group(1)
        assert registered == f"registered HKCU\\{key}"
        assert registry(key) == files[browser]
        manifest = json.loads(in_prefix(files[browser]).read_text())
        assert (manifest["name"], manifest["type"]) == ("dev.kestrava.ks", "stdio")
        assert manifest["path"] == windows_path(os.path.realpath(KS_BIN))
        if browser == "firefox":
            assert manifest["allowed_extensions"] == ["ks@kestrava.dev"]
        else:
            assert manifest["allowed_origins"] == [CHROMIUM_ORIGIN]
    assert len(lines) == 2 * len(WINDOWS_KEYS)
    # The vault install was given, for a host the browser starts without it.
    assert registry(r"Software\Kestrava\BrowserHost", "Vault") == windows_path(ks.vault)

    # ks.exe as Chrome starts it (the origin and the parent window) and as
    # Firefox does (the manifest and the extension's id).
    ks.ok("unlock")
    env = {k: v for k, v in ks.env.items() if k not in ("KS_MASTER", "KS_VAULT")}
    for args in ([CHROMIUM_ORIGIN, "--parent-window=0"], [files["firefox"], "ks@kestrava.dev"]):
        p = subprocess.run(command(manifest["path"], *args), input=frame('{"type":"status"}'),
                           capture_output=True, env=program_env(env), timeout=60)
        assert p.returncode == 0, p
        assert json.loads(p.stdout[4:])["locked"] is False

    other = ks.home / "x"
    r = ks("browser", "install", "--dir", str(other))
    assert (r.code, r.err) == (1, "ks: --dir takes one browser: add --browser "
                                  "chromium, chrome, edge or firefox\n")
    r = ks("browser", "install", "--browser", "safari")
    assert r.code == 1 and 'unknown browser "safari"' in r.err
    ks.ok("browser", "install", "--browser", "firefox", "--dir", windows_path(other))
    assert "allowed_extensions" in (other / "dev.kestrava.ks.json").read_text()
    assert registry(WINDOWS_KEYS["firefox"]) == windows_path(other / "dev.kestrava.ks.json")

    r = ks.ok("browser", "uninstall")
    assert sorted(r.out.splitlines()) == sorted(
        [f"removed {f}" for f in files.values()] +
        [f"removed HKCU\\{k}" for k in WINDOWS_KEYS.values()])
    assert all(registry(k) is None for k in WINDOWS_KEYS.values())
    assert registry(r"Software\Kestrava\BrowserHost", "Vault") is None
    assert ks.ok("browser", "uninstall").out == ""
