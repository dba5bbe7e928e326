"""ks copy through xclip on a virtual X display (Xvfb): the clipboard gets
the field, is cleared later only if it still holds what was copied, and the
secret never appears in a command line."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import KS_BIN, KS_TEST_BIN, ON_WINE, wait_for

pytestmark = [
    pytest.mark.skipif(
        not (shutil.which("Xvfb") and shutil.which("xclip")),
        reason="needs Xvfb and xclip (make test installs them)"),
    pytest.mark.skipif(ON_WINE, reason="no clipboard on Windows yet"),
]

PASSWORD = "c0py-me-#1"


@pytest.fixture(scope="module")
def display():
    """A private X display with no TCP listener, for the module's tests."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    assert number, "Xvfb did not start"
    yield ":" + number.decode().strip()
    proc.terminate()
    proc.wait(timeout=30)


def clipboard(display):
    """What the clipboard holds, or None when nothing holds it."""
    p = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                       env={"DISPLAY": display, "PATH": os.environ["PATH"]}, timeout=10)
    return p.stdout.decode() if p.returncode == 0 else None


def set_clipboard(display, text):
    subprocess.run(["xclip", "-selection", "clipboard", "-in"], input=text.encode(),
                   env={"DISPLAY": display, "PATH": os.environ["PATH"]},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=10)


def clearers():
    """The clipboard-clearing helpers of this build (or its test build)
    that are still waiting."""
    ks = {os.path.realpath(b).encode() for b in (KS_BIN, KS_TEST_BIN)}
    found = []
    for d in Path("/proc").iterdir():
        try:
            argv = (d / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv[0] in ks and b"__clear-clipboard" in argv:
            found.append(int(d.name))
    return found




def no_process_shows(secret):
    for d in Path("/proc").iterdir():
        try:
            if secret.encode() in (d / "cmdline").read_bytes():
                return False
        except OSError:
            continue
    return True


@pytest.fixture
def ks_x(ks_cheap, display):
    ks_cheap.env["DISPLAY"] = display
    r = ks_cheap("add", "github", "--user", "ada", "--totp", "JBSWY3DPEHPK3PXP",
                 input=PASSWORD + "\n")
    assert r.code == 0, r
    assert wait_for(lambda: not clearers())
    return ks_cheap


def test_copy_puts_the_password_there_and_clears_it(ks_x):
    r = ks_x("copy", "github", "--clear", "1")
    assert (r.code, r.out, r.err) == (0, "", 'copied the password of "github"; clears in 1 s\n')
    assert clipboard(ks_x.env["DISPLAY"]) == PASSWORD
    assert no_process_shows(PASSWORD)
    assert wait_for(lambda: clipboard(ks_x.env["DISPLAY"]) in (None, ""))


def test_a_newer_clipboard_is_left_alone(ks_x):
    ks_x.ok("copy", "github", "--clear", "1")
    set_clipboard(ks_x.env["DISPLAY"], "copied since")
    assert wait_for(lambda: not clearers())
    assert clipboard(ks_x.env["DISPLAY"]) == "copied since"


def test_other_fields_and_no_clearing(ks_x):
    r = ks_x("copy", "github", "--field", "user", "--clear", "0")
    assert r.err == 'copied the username of "github"; not cleared\n'
    assert clipboard(ks_x.env["DISPLAY"]) == "ada"
    assert not clearers()
    r = ks_x("copy", "--clear=0", "github", "--field", "otp",
             env={"KS_TEST_OTP_TIME": "1700000000"})
    assert r.err == 'copied the one-time code of "github"; not cleared\n'
    assert clipboard(ks_x.env["DISPLAY"]) == "324550"
    r = ks_x("copy", "github", "--field", "url")
    assert (r.code, r.err) == (1, 'ks: "github" has no url to copy\n')
    for seconds in ("-1", "86401"):
        r = ks_x("copy", "github", "--clear", seconds)
        assert (r.code, r.err) == (1, "ks: --clear must be 0 to 86400 seconds\n")
