"""ks copy through xclip on a virtual X display (Xvfb), and on Windows
through its own clipboard: the clipboard gets the field, is cleared later
only if it still holds what was copied, and the secret never appears in a
command line. On Windows tests/clipboard_probe.cc looks at the clipboard
from outside."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import KS_BIN, KS_TEST_BIN, ON_WINE, command, program_env, wait_for

pytestmark = pytest.mark.skipif(
    not ON_WINE and not (shutil.which("Xvfb") and shutil.which("xclip")),
    reason="needs Xvfb and xclip (make test installs them)")

CLIPBOARD_PROBE = os.environ.get("KS_CLIPBOARD_PROBE_BIN", "")

PASSWORD = "c0py-me-#1"


def probe(*args):
    return subprocess.run(command(CLIPBOARD_PROBE, *args), capture_output=True,
                          env=program_env({}), timeout=30)


@pytest.fixture(scope="module")
def display():
    """A private X display with no TCP listener, for the module's tests. On
    Windows a process that keeps Wine's desktop: without a display, Wine
    drops the desktop and its clipboard with the last program that used
    them, where Windows has the user's session."""
    if ON_WINE:
        holder = subprocess.Popen(command(CLIPBOARD_PROBE, "hold"), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=program_env({}))
        assert holder.stdout.readline() == b"holding\n"
        yield None
        holder.stdin.close()
        holder.wait(timeout=30)
        holder.stdout.close()
        return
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
    if ON_WINE:
        p = probe("get")
        return p.stdout.decode() if p.returncode == 0 else None
    p = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                       env={"DISPLAY": display, "PATH": os.environ["PATH"]}, timeout=10)
    return p.stdout.decode() if p.returncode == 0 else None


def set_clipboard(display, text):
    if ON_WINE:
        assert probe("set", text).returncode == 0
        return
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
        # Wine shows a Windows program's whole command line as one word.
        if ON_WINE and b"ks.exe __clear-clipboard " in argv[0]:
            found.append(int(d.name))
        elif argv[0] in ks and b"__clear-clipboard" in argv:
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
    if display:
        ks_cheap.env["DISPLAY"] = display
    r = ks_cheap("add", "github", "--user", "ada", "--totp", "JBSWY3DPEHPK3PXP",
                 input=PASSWORD + "\n")
    assert r.code == 0, r
    assert wait_for(lambda: not clearers())
    return ks_cheap


def display_of(ks):
    return ks.env.get("DISPLAY")


def test_copy_puts_the_password_there_and_clears_it(ks_x):
    r = ks_x("copy", "github", "--clear", "1")
    assert (r.code, r.out, r.err) == (0, "", 'copied the password of "github"; clears in 1 s\n')
    assert clipboard(display_of(ks_x)) == PASSWORD
    assert no_process_shows(PASSWORD)
    if ON_WINE:
        # Kept out of the clipboard's history and cloud clipboard.
        assert probe("formats").stdout.decode().splitlines() == [
            "ExcludeClipboardContentFromMonitorProcessing=0",
            "CanIncludeInClipboardHistory=0", "CanUploadToCloudClipboard=0"]
    assert wait_for(lambda: clipboard(display_of(ks_x)) in (None, ""))


def test_a_newer_clipboard_is_left_alone(ks_x):
    ks_x.ok("copy", "github", "--clear", "1")
    set_clipboard(display_of(ks_x), "copied since")
    assert wait_for(lambda: not clearers())
    assert clipboard(display_of(ks_x)) == "copied since"


def test_other_fields_and_no_clearing(ks_x):
    r = ks_x("copy", "github", "--field", "user", "--clear", "0")
    assert r.err == 'copied the username of "github"; not cleared\n'
    assert clipboard(display_of(ks_x)) == "ada"
    assert not clearers()
    r = ks_x("copy", "--clear=0", "github", "--field", "otp",
             env={"KS_TEST_OTP_TIME": "1700000000"})
    assert r.err == 'copied the one-time code of "github"; not cleared\n'
    assert clipboard(display_of(ks_x)) == "324550"
    r = ks_x("copy", "github", "--field", "url")
    assert (r.code, r.err) == (1, 'ks: "github" has no url to copy\n')
    for seconds in ("-1", "86401"):
        r = ks_x("copy", "github", "--clear", seconds)
        assert (r.code, r.err) == (1, "ks: --clear must be 0 to 86400 seconds\n")
