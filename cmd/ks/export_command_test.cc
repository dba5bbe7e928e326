#include <gtest/gtest.h>

#include <string>

#include "cmd/ks/commands.h"
#include "cmd/ks/test_support.h"

namespace ks {
namespace {

using testing::Ran;

class ExportTest : public testing::KsTest {
 protected:
  void SetUp() override {
    makeVault();
    idOf(run({"add", "github", "--user", "ada", "--tag", "a", "--tag", "b"},
             "s3cret\n"));
  }
};

TEST_F(ExportTest, NeverOntoATerminal) {
  terminal_ = true;
  setEnv("KS_MASTER", std::nullopt);
  const Ran r = run({"export"}, "master\n");
  EXPECT_EQ(r.error.message(),
            "refusing to write plaintext passwords to a terminal: use --out "
            "FILE or redirect the output");
  EXPECT_EQ(r.out + r.err, "");  // not even the password was asked for
}

TEST_F(ExportTest, IntoAFileOfTheOwnersAlone) {
  const std::string file = dir_.file("out.csv");
  vault::testing::WriteFile(file, "an older export, longer than the new one\n");
  const Ran r = run({"export", "--out", file, "--history"});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "not exported, in 1 entry: tags after the first (CSV has one folder)\n"
      "exported 1 entry, 1 version\n"
      "warning: " +
          file +
          " holds every password in plaintext: keep it safe and "
          "delete it once it has served\n");
  EXPECT_EQ(vault::testing::ReadFile(file),
            "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
            "login_username,login_password,login_totp\r\n"
            "a,,login,github,,,0,,ada,s3cret,\r\n");
  if (vault::testing::kHasModeBits) {
    EXPECT_EQ(vault::testing::ModeBits(file), 0600u);
  }
}

TEST_F(ExportTest, DownAPipeInEachFormat) {
  for (const char* format : {"csv", "json", "keepass-xml"}) {
    SCOPED_TRACE(format);
    const Ran r = run({"export", "--format", format});
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_NE(r.out.find("s3cret"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("warning: the export holds every password"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace ks
