"""The extension end to end in a real browser: Debian's Chromium, headless,
driven by puppeteer-core (tests/browser/drive.mjs) with the built extension
loaded and ks's host installed into the test's own profile. Login pages are
served on 127.0.0.1; screenshots of the popup go to the test output folder
(KS_TEST_OUTPUT, else build/test-output/browser)."""
import http.server
import json
import os
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

from browser_fixtures import browser_ks  # noqa: F401
from conftest import ROOT, not_on_wine

pytestmark = not_on_wine

DRIVER = ROOT / "tests" / "browser" / "drive.mjs"
EXTENSION = Path(os.environ.get("KS_EXTENSION_DIR",
                                ROOT / "build" / "browser" / "chromium"))
SHOTS = Path(os.environ.get("KS_TEST_OUTPUT", ROOT / "build" / "test-output")) / "browser"

LOGIN = b"""<!doctype html><html><head><title>Sign in</title></head><body>
<form method="post" action="/welcome">
<label>User <input name="username" type="text" autocomplete="username"></label>
<label>Password <input name="password" type="password"
  autocomplete="current-password"></label>
<button type="submit">Sign in</button></form></body></html>"""

# The password fields a person cannot see, each hidden another way.
HIDDEN = b"""<!doctype html><html><body><form method="post" action="/welcome">
<input name="username" type="text">
<input name="p1" type="password" style="display:none">
<input name="p2" type="password" style="visibility:hidden">
<input name="p3" type="password" style="opacity:0">
<input name="p4" type="password" style="position:absolute;left:-9999px">
<div style="display:none"><input name="p5" type="password"></div>
<button type="submit">Sign in</button></form></body></html>"""

SIGNUP = b"""<!doctype html><html><body><form method="post" action="/welcome">
<input name="username" type="text" value="newbie">
<input name="current" type="password" autocomplete="current-password">
<input name="new" type="password" autocomplete="new-password">
<input name="repeat" type="password" autocomplete="new-password">
<button type="submit">Change</button></form></body></html>"""

WELCOME = b"<!doctype html><html><body><p>Welcome</p></body></html>"


class Pages(http.server.BaseHTTPRequestHandler):
    def _send(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        pages = {"/login": LOGIN, "/hidden": HIDDEN, "/signup": SIGNUP}
        self._send(pages.get(self.path, WELCOME))

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self._send(WELCOME)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def site():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def chromium_flags():
    flags = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync"]
    # Chromium refuses to run as root with its sandbox; users are never root.
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    """Debian's Chromium (KS_CHROMIUM, else chromium on PATH), once it is
    known to start; the tests skip, saying why, only where it cannot."""
    path = os.environ.get("KS_CHROMIUM") or shutil.which("chromium")
    if not path:
        pytest.skip("no chromium on PATH (tools/install-deps.sh --test installs it)")
    assert (ROOT / "tests" / "browser" / "node_modules" / "puppeteer-core").is_dir(), \
        "tests/browser has no node_modules: run tools/install-node-deps.sh"
    assert (EXTENSION / "manifest.json").is_file(), f"no extension built in {EXTENSION}"
    profile = tmp_path_factory.mktemp("probe")
    try:
        p = subprocess.run([path, *chromium_flags(), f"--user-data-dir={profile}",
                            "--dump-dom", "data:text/html,<p>ok</p>"],
                           capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.skip("chromium did not start within 60 s")
    if b"<p>ok</p>" not in p.stdout:
        pytest.skip("chromium cannot start here: " +
                    p.stderr.decode(errors="replace").strip()[-300:])
    SHOTS.mkdir(parents=True, exist_ok=True)
    return path


@pytest.fixture
def browser(browser_ks, chromium, tmp_path):
    """Runs one scenario of the driver in a fresh profile whose
    NativeMessagingHosts folder has the host that `ks browser install`
    wrote; the browser gets the test's environment without KS_MASTER."""
    ks = browser_ks
    profile = tmp_path / "profile"
    ks.ok("browser", "install", "--browser", "chromium",
          "--dir", str(profile / "NativeMessagingHosts"))

    def run(scenario, page, shot, **extra):
        env = {k: v for k, v in ks.env.items() if k != "KS_MASTER"}
        env.update({"KS_CHROMIUM": chromium, "KS_EXTENSION": str(EXTENSION),
                    "KS_PROFILE": str(profile), "KS_PAGE": page,
                    "KS_SHOT": str(SHOTS / shot), "KS_SCENARIO": scenario,
                    **extra})
        p = subprocess.run(["node", str(DRIVER)], capture_output=True, env=env,
                           timeout=120)
        assert p.returncode == 0, p.stderr.decode(errors="replace")[-3000:]
        assert (SHOTS / shot).stat().st_size > 0
        return json.loads(p.stdout.decode().strip().splitlines()[-1])

    return run


def test_a_login_page_is_filled_from_an_entry_added_with_ks_add(browser_ks, browser, site):
    ks = browser_ks
    ks.ok("add", "shop", "--user", "alice", "--url", f"http://127.0.0.1:{site}/login",
          input="s3cret-pw\n")
    ks.ok("add", "other", "--user", "zed", "--url", "https://example.com",
          input="nope\n")
    ks.ok("unlock")
    # Keyboard only: the search box has the focus, Enter fills the chosen one.
    got = browser("fill-by-keyboard", f"http://127.0.0.1:{site}/login",
                  "popup-fill.png", KS_SEARCH="sho")
    assert got["popup"]["entries"] == ["shop"]
    assert got["popup"]["site"] == f"127.0.0.1:{site}"
    assert got["fields"] == {"username": "alice", "password": "s3cret-pw"}


def test_a_page_of_another_origin_gets_nothing(browser_ks, browser, site):
    ks = browser_ks
    ks.ok("add", "shop", "--user", "alice", "--url", f"http://127.0.0.1:{site}/login",
          input="s3cret-pw\n")
    ks.ok("unlock")
    entry = json.loads(ks.ok("list", "--json").out)[0]["id"]
    got = browser("other-site", f"http://localhost:{site}/login",
                  "popup-other-site.png", KS_ENTRY_ID=entry)
    assert got["popup"]["entries"] == []
    assert got["popup"]["message"] == "No saved login for this site."
    assert got["forced"] == {"ok": False, "error": "entry does not belong to this site"}
    assert got["fields"] == {"username": "", "password": ""}


def test_a_submitted_new_login_is_saved_after_the_click(browser_ks, browser, site):
    ks = browser_ks
    ks.ok("unlock")
    got = browser("save", f"http://127.0.0.1:{site}/login", "popup-save-offer.png",
                  KS_TYPE_USER="newbie", KS_TYPE_PASSWORD="fresh-Pw-1")
    assert got["offered"]["offer"] == "Save this login for newbie?"
    assert got["after"]["message"] == "Login saved."
    listed = json.loads(ks.ok("list", "--json").out)
    assert [(e["name"], e["username"], e["url"]) for e in listed] == [
        ("127.0.0.1", "newbie", f"http://127.0.0.1:{site}")]
    shown = json.loads(ks.ok("get", "127.0.0.1", "--json", "--show").out)
    assert shown["password"] == "fresh-Pw-1"


def test_a_hidden_password_field_is_not_filled(browser_ks, browser, site):
    ks = browser_ks
    ks.ok("add", "shop", "--user", "alice", "--url", f"http://127.0.0.1:{site}/",
          input="s3cret-pw\n")
    ks.ok("unlock")
    got = browser("fill-by-click", f"http://127.0.0.1:{site}/hidden",
                  "popup-hidden-field.png")
    assert got["popup"]["message"] == "No visible login form on this page."
    assert set(got["fields"].values()) == {""}


def test_generate_fills_only_the_new_password_fields(browser_ks, browser, site):
    browser_ks.ok("unlock")
    got = browser("generate", f"http://127.0.0.1:{site}/signup", "popup-generate.png")
    fields = got["fields"]
    assert got["popup"]["message"].startswith("New password put into 2 field(s) and copied")
    assert fields["current"] == "" and fields["username"] == "newbie"
    assert len(fields["new"]) == 24 and fields["new"] == fields["repeat"]


def test_a_locked_vault_says_how_to_unlock(browser_ks, browser, site):
    got = browser("other-site", f"http://127.0.0.1:{site}/login", "popup-locked.png",
                  KS_ENTRY_ID="0" * 24)
    assert got["popup"]["locked"] is True
    assert got["forced"] == {"ok": False, "error": "locked", "hint": "run ks unlock"}


def test_the_firefox_build_installs_with_its_fixed_id(tmp_path):
    """Firefox ESR takes the add-on through puppeteer-core's WebDriver BiDi;
    BiDi opens no extension page, so its popup is not driven."""
    firefox = os.environ.get("KS_FIREFOX") or shutil.which("firefox-esr")
    if not firefox:
        pytest.skip("no firefox-esr on PATH")
    profile = tmp_path / "profile"
    profile.mkdir()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "KS_FIREFOX": firefox, "KS_EXTENSION": str(EXTENSION.parent / "firefox"),
           "KS_PROFILE": str(profile), "KS_SCENARIO": "firefox-install"}
    p = subprocess.run(["node", str(DRIVER)], capture_output=True, env=env, timeout=120)
    assert p.returncode == 0, p.stderr.decode(errors="replace")[-3000:]
    assert json.loads(p.stdout.decode().strip().splitlines()[-1]) == {"id": "ks@kestrava.dev"}
