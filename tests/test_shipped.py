"""The programs as they ship read no test setting: no one can fix the clock
of their one-time codes or shorten their time limits. Only their test
builds, which the other tests start when they give a setting, read them."""
import re
import subprocess
from pathlib import Path

from conftest import (KS_BIN, KS_MCP_BIN, KS_TEST_BIN, KS_TEST_MCP_BIN, TEST_SETTINGS, Run,
                      command, program_env)

RFC_URI = "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8"
RFC_CODE_AT_59 = "94287082\n"


def test_the_shipped_programs_name_no_test_setting():
    for shipped, test_build in ((KS_BIN, KS_TEST_BIN), (KS_MCP_BIN, KS_TEST_MCP_BIN)):
        assert b"KS_TEST_" not in Path(shipped).read_bytes(), shipped
        # Their test builds name every one: the bytes looked for are the
        # ones a program that read a setting would hold.
        built = Path(test_build).read_bytes()
        for name in TEST_SETTINGS:
            assert name.encode() in built, (test_build, name)


def test_the_shipped_ks_takes_one_time_codes_from_the_clock(ks_cheap):
    ks = ks_cheap
    ks.ok("add", "mail", "--totp", RFC_URI, input="pw\n")
    fixed = {"KS_TEST_OTP_TIME": "59"}
    assert ks.ok("otp", "mail", env=fixed).out == RFC_CODE_AT_59  # the test build
    shipped = Run(subprocess.run(command(KS_BIN, "otp", "mail"),
                                 env=program_env(dict(ks.env, **fixed)),
                                 capture_output=True, timeout=60))
    assert shipped.code == 0, shipped
    assert re.fullmatch(r"[0-9]{8}\n", shipped.out), shipped
    assert shipped.out != RFC_CODE_AT_59
