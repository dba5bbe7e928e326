"""Fixtures for the tests that need a sync server: the scriptable server of
sync_server.py, and an account shared by two devices, prepared once per
module (each vault open costs a 64 MiB key derivation) and handed to each
test as fresh copies of both vault files with the server state restored."""
import shutil

import pytest

from sync_server import SyncServer

EMAIL = "me@example.com"

__all__ = ["sync_server_module", "sync_server", "two_device_account",
           "devices", "Devices", "EMAIL"]


@pytest.fixture(scope="module")
def sync_server_module():
    server = SyncServer().start()
    yield server
    server.stop()


@pytest.fixture
def sync_server(sync_server_module):
    """The module's server, emptied: no accounts, rules or records."""
    sync_server_module.reset()
    yield sync_server_module
    sync_server_module.reset()


def _device(tmp_path, name):
    import conftest
    home = tmp_path / name
    home.mkdir()
    return conftest.Ks(home, home / ".config" / "kestrava" / "vault.json")


@pytest.fixture(scope="module")
def two_device_account(sync_server_module, tmp_path_factory):
    """One account on the module's server, made by `init --server` on
    device A and pulled onto device B with `login`: the vault files and the
    server state, to be copied by each test."""
    sync_server_module.reset()
    d = tmp_path_factory.mktemp("account")
    a = _device(d, "a")
    a.ok("init", "--email", EMAIL, "--server", sync_server_module.url)
    b = _device(d, "b")
    b.ok("login", "--email", EMAIL, "--server", sync_server_module.url)
    return a.vault, b.vault, sync_server_module.snapshot()


class Devices:
    def __init__(self, server, a, b):
        self.server = server
        self.a = a
        self.b = b


@pytest.fixture
def devices(sync_server_module, two_device_account, tmp_path):
    """Devices A and B of one account (both synced, no entries yet) on the
    module's server, restored to the state right after B's login."""
    vault_a, vault_b, snap = two_device_account
    sync_server_module.reset(snap)
    a = _device(tmp_path, "a")
    b = _device(tmp_path, "b")
    for src, dev in ((vault_a, a), (vault_b, b)):
        dev.vault.parent.mkdir(parents=True)
        shutil.copy(src, dev.vault)
    yield Devices(sync_server_module, a, b)
    sync_server_module.reset()
