"""The harness itself: a run that Wine ended before the program started is
reported as Wine's failure, in Wine's words, and the program's own failures
are left to the tests."""
import subprocess

import pytest

import conftest

# What Wine 8 printed when the heap lay over the shared user data page.
WINE_SAID = (b"0024:err:virtual:virtual_alloc_first_teb wine: "
             b"failed to map the shared user data: c0000018\n")


def test_wine_failing_to_start_a_program_is_told_apart(monkeypatch):
    monkeypatch.setattr(conftest, "WINE", "/usr/lib/wine/wine64")
    failed = subprocess.CompletedProcess(["wine64", "/b/ks.exe", "list"], 1, b"", WINE_SAID)
    with pytest.raises(pytest.fail.Exception,
                       match=r"^Wine could not start ks\.exe \(status 1\): .*"
                             r"failed to map the shared user data: c0000018$"):
        conftest.check_wine_started(failed)
    own = subprocess.CompletedProcess(["wine64", "/b/ks.exe", "list"], 1, b"",
                                      b"ks: no vault at v.json; create one with 'ks init'\n")
    conftest.check_wine_started(own)
