"""A vault file is the same on every platform: one written by the Linux ks
opens with ks.exe and takes its edits, and the other way round. Runs with
the Windows programs under Wine, beside the Linux ks in KS_LINUX_BIN."""
import os
from pathlib import Path

import pytest

from conftest import ON_WINE, Ks

LINUX_KS = os.environ.get("KS_LINUX_BIN", "")

pytestmark = pytest.mark.skipif(
    not (ON_WINE and LINUX_KS and Path(LINUX_KS).is_file()),
    reason="needs ks.exe under Wine and the Linux ks (make test-windows)")

# Not ASCII, and outside the Basic Multilingual Plane too, so that a
# conversion of the environment, the arguments or the prompt that differs
# between the systems derives a different key or names another entry.
MASTER = "pässwörd ключ 🔑"
NAME = "Grüße-🐍"


@pytest.mark.parametrize("maker_is_linux", [True, False], ids=["linux-first", "windows-first"])
def test_a_vault_moves_between_linux_and_windows(tmp_path, maker_is_linux):
    home = tmp_path / "home"
    home.mkdir()
    vault = home / "vault.json"
    linux = Ks(home, vault, binary=LINUX_KS, wine=False)
    windows = Ks(home, vault)
    first, second = (linux, windows) if maker_is_linux else (windows, linux)
    env = {"KS_MASTER": MASTER}

    first.ok("init", "--email", "me@example.com", "--local", env=env)
    first.ok("add", NAME, "--user", "ünï", "--notes", "line €", env=env, input="pw-1 ü\n")
    # The other side opens it, reads the entry byte for byte, and edits it.
    shown = second.ok("get", NAME, "--show", env=env).out
    assert "  name: Grüße-🐍\n  user: ünï\n" in shown
    assert "  pass: pw-1 ü\n  notes: line €\n" in shown
    second.ok("edit", NAME, "--notes", "zweite", env=env)
    second.ok("add", "from-second", env=env, input="pw-2\n")
    # And the first sees what the second wrote.
    history = first.ok("history", NAME, "--show", env=env).out
    assert "notes: line €" in history and "notes: zweite" in history
    assert "pw-2" in first.ok("get", "from-second", "--show", env=env).out
    # The master password typed on standard input derives the same key.
    typed = first("list", unset=["KS_MASTER"], input=MASTER + "\r\n")
    assert typed.code == 0, typed
    assert NAME in typed.out and "from-second" in typed.out
    assert second("list", env={"KS_MASTER": MASTER.upper()}).code == 1
