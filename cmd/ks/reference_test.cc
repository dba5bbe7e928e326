#include "cmd/ks/reference.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/ks/test_support.h"

namespace ks {
namespace {

using testing::Ran;

TEST(ParseReference, Cases) {
  struct Case {
    const char* in;
    const char* name;
    const char* field;  // nullptr: an error, whose text is name
  };
  for (const Case& c : {
           Case{"ks://github/password", "github", "password"},
           Case{"ks://my github/user", "my github", "user"},
           Case{"ks://my%20github/url", "my github", "url"},
           Case{"ks://example.com/login/notes", "example.com/login", "notes"},
           Case{"ks://a%2Fb/pin%2Fcode", "a/b", "pin/code"},
           Case{"ks://100%25/otp", "100%", "otp"},
           Case{"ks://%e2%82%ac/password", "\xe2\x82\xac", "password"},
           Case{"ks://github", "no field (want ks://NAME/FIELD)", nullptr},
           Case{"ks://github/", "no field (want ks://NAME/FIELD)", nullptr},
           Case{"ks:///password", "no entry name (want ks://NAME/FIELD)",
                nullptr},
           Case{"ks://50%/password",
                "'%' must be followed by two hexadecimal digits", nullptr},
           Case{"ks://a/b%4", "'%' must be followed by two hexadecimal digits",
                nullptr},
           Case{"ks://a%zz/b", "'%' must be followed by two hexadecimal digits",
                nullptr},
           Case{"KS://a/b", "not a ks://NAME/FIELD reference", nullptr},
           Case{"op://a/b", "not a ks://NAME/FIELD reference", nullptr},
       }) {
    SCOPED_TRACE(c.in);
    Result<Reference> r = ParseReference(c.in);
    if (c.field == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.name);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Name, c.name);
    EXPECT_EQ(r->Field, c.field);
  }
}

// A vault with entries whose names need the reference rules: spaces, a
// slash, a name two entries share, and a one-time secret.
class ReferenceTest : public testing::KsTest {
 protected:
  void SetUp() override {
    makeVault();
    github_ = idOf(run({"add", "my github", "--user", "ada", "--url",
                        "https://github.com", "--notes", "line 1\nline 2",
                        "--totp", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
                        "--hidden-field", "API token=t0k", "--field",
                        "Region=eu", "--field", "region2=x", "--field",
                        "REGION2=y"},
                       "s3cret\n"));
    idOf(run({"add", "example.com/login"}, "slashed\n"));
    idOf(run({"add", "twin"}, "one\n"));
    idOf(run({"add", "twin"}, "two\n"));
  }
  std::string github_;
};

TEST_F(ReferenceTest, ReadLooksUpAsGetDoesAndPrintsTheField) {
  struct Case {
    std::string ref;
    std::string want;  // the output, or the error
    bool fails = false;
  };
  const std::string prefix = github_.substr(0, 6);
  for (const Case& c : {
           Case{"ks://my github/password", "s3cret\n"},
           Case{"ks://MY GITHUB/user", "ada\n"},
           Case{"ks://my%20github/url", "https://github.com\n"},
           Case{"ks://my github/notes", "line 1\nline 2\n"},
           // RFC 6238's SHA-1 key at the fixed clock, 2023-11-14T22:13:20Z,
           // as Python's hmac module computes it.
           Case{"ks://my github/otp", "921300\n"},
           Case{"ks://" + github_ + "/user", "ada\n"},
           Case{"ks://" + prefix + "/user", "ada\n"},
           Case{"ks://example.com/login/password", "slashed\n"},
           Case{"ks://nothing/password",
                "reference \"ks://nothing/password\": no entry matches "
                "\"nothing\"",
                true},
           Case{"ks://my github/API token", "t0k\n"},
           Case{"ks://my github/api%20TOKEN", "t0k\n"},
           Case{"ks://my github/Region", "eu\n"},
           Case{"ks://my github/region2", "x\n"},
           Case{"ks://my github/Region2",
                "reference \"ks://my github/Region2\": \"Region2\" names 2 "
                "fields that differ only in letter case",
                true},
           Case{"ks://my github/pin",
                "reference \"ks://my github/pin\": unknown field \"pin\" (want "
                "password, user, url, notes, otp or a field of the entry)",
                true},
           Case{"ks://example.com/login/otp",
                "reference \"ks://example.com/login/otp\": "
                "\"example.com/login\" has no one-time password secret (add "
                "one with 'ks edit NAME --totp URI')",
                true},
           Case{"ks://my github",
                "reference \"ks://my github\": no field "
                "(want ks://NAME/FIELD)",
                true},
       }) {
    SCOPED_TRACE(c.ref);
    const Ran r = run({"read", c.ref});
    if (c.fails) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error.message(), c.want);
      EXPECT_EQ(r.out, "");
    } else {
      ASSERT_FALSE(r.error) << r.error.message();
      EXPECT_EQ(r.out, c.want);
    }
    EXPECT_EQ(r.err, "");
  }
  // Ambiguous, as with get: the candidates follow, never a password.
  const Ran twin = run({"read", "ks://twin/password"});
  ASSERT_TRUE(twin.error);
  EXPECT_TRUE(twin.error.message().starts_with(
      "reference \"ks://twin/password\": \"twin\" is ambiguous (2 matches)"))
      << twin.error.message();
  EXPECT_EQ(twin.error.message().find("one"), std::string::npos);
  EXPECT_EQ(twin.error.message().find("two"), std::string::npos);
}

// Its mode, 0600, is checked end to end: Windows has no mode bits.
TEST_F(ReferenceTest, InjectFillsATemplateIntoAFile) {
  const std::string in = dir_.file("app.conf.tpl");
  const std::string out = dir_.file("app.conf");
  vault::testing::WriteFile(in,
                            "user = {{ks://my github/user}}\n"
                            "pass = {{ ks://my github/password }}\n"
                            "kept = {{ .Values.other }} {{\n");
  const Ran r = run({"inject", "--in", in, "--out", out});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(vault::testing::ReadFile(out),
            "user = ada\npass = s3cret\nkept = {{ .Values.other }} {{\n");
  // From standard input to standard output, too.
  const Ran piped = run({"inject"}, "[{{ ks://twin%20x/password }}");
  EXPECT_EQ(piped.error.message(),
            "line 1: reference \"ks://twin%20x/password\": no entry matches "
            "\"twin x\"");
}

TEST_F(ReferenceTest, InjectWritesNothingWhenAReferenceDoesNotResolve) {
  const std::string in = dir_.file("t");
  const std::string out = dir_.file("out");
  vault::testing::WriteFile(out, "before");
  for (const char* tpl :
       {"a {{ ks://my github/password }}\nb {{ ks://gone/user }}\n",
        "a\n{{ ks://my github/password\n}}\n"}) {
    SCOPED_TRACE(tpl);
    vault::testing::WriteFile(in, tpl);
    const Ran r = run({"inject", "--in", in, "--out", out});
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error.message().starts_with("line 2: ")) << r.error.message();
    EXPECT_EQ(r.error.message().find("s3cret"), std::string::npos);
    EXPECT_EQ(vault::testing::ReadFile(out), "before");
  }
  EXPECT_EQ(run({"inject"}, "a\nb {{ ks://gone/user }}").out, "");
}

}  // namespace
}  // namespace ks
