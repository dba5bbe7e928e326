"""Fixtures of the ks-server tests: a server anyone may register with, and
devices, each a ks with a home of its own, to sync through it."""
import pytest

from conftest import Ks
from server_process import ServerProcess


@pytest.fixture
def open_server(tmp_path):
    """A server that takes any registration code."""
    home = tmp_path / "open-server-home"
    home.mkdir()
    s = ServerProcess(home, "--db", f"sqlite:{home}/server.db",
                      "--open-registration")
    yield s
    s.stop()


def device(tmp_path, name):
    home = tmp_path / name
    home.mkdir()
    return Ks(home, home / ".config" / "kestrava" / "vault.json")
