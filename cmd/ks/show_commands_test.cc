#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cmd/ks/commands.h"
#include "cmd/ks/test_support.h"

namespace ks {
namespace {

using testing::Ran;

// A vault holding "github" (ada, with notes) and "mail" (bob, a url).
class ShowTest : public testing::KsTest {
 protected:
  void SetUp() override {
    makeVault();
    github_ = idOf(
        run({"add", "github", "--user", "ada", "--notes", "2fa"}, "s3cret\n"));
    mail_ =
        idOf(run({"add", "mail", "--user", "bob", "--url", "https://m.test"},
                 "letmein\n"));
  }

  // out without the time of each version, which the vault's clock sets.
  static std::string timeless(const std::string& out) {
    static const std::regex at("(^|\n)(v[0-9]+) [0-9T:-]+Z\n");
    return std::regex_replace(out, at, "$1$2 AT\n");
  }

  std::string github_, mail_;
};

TEST_F(ShowTest, GetPrintsOneEntryOrOneField) {
  const std::string hidden =
      "v1 AT\n  name: github\n  user: ada\n  url:  \n"
      "  pass: (hidden, use --show)\n  notes: 2fa\n";
  struct Case {
    Args words;
    std::string want;
  };
  for (const Case& c : {
           Case{{"get", "github"}, hidden},
           Case{{"get", github_}, hidden},
           Case{{"get", "GITHUB"}, hidden},
           Case{{"get", "--show", "github"},
                "v1 AT\n  name: github\n  user: ada\n  url:  \n"
                "  pass: s3cret\n  notes: 2fa\n"},
           Case{{"get", "mail", "--field", "password"}, "letmein\n"},
           Case{{"get", "mail", "--field=user"}, "bob\n"},
           Case{{"get", "mail", "--field", "url"}, "https://m.test\n"},
           Case{{"get", "mail", "--field", "notes"}, "\n"},
       }) {
    SCOPED_TRACE(c.words.back());
    const Ran r = run(c.words);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(timeless(r.out), c.want);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ShowTest, JsonCarriesThePasswordOnlyWhenShown) {
  for (const Args& words :
       {Args{"get", "mail", "--json"}, Args{"history", "mail", "--json"}}) {
    SCOPED_TRACE(words[0]);
    const std::string hidden = run(words).out;
    EXPECT_NE(hidden.find("\"name\":\"mail\""), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("letmein"), std::string::npos);
    Args shown = words;
    shown.push_back("--show");
    EXPECT_NE(run(shown).out.find("\"password\":\"letmein\""),
              std::string::npos);
  }
  EXPECT_TRUE(run({"get", "mail", "--json"}).out.starts_with("{"));
  EXPECT_TRUE(run({"history", "mail", "--json"}).out.starts_with("[{"));
}

TEST_F(ShowTest, ListsShowShortIdsNamesUsersAndVersions) {
  const std::string g = github_.substr(0, 8), m = mail_.substr(0, 8);
  const std::string both = g + "  github                   ada  v1\n" + m +
                           "  mail                     bob  v1\n";
  struct Case {
    Args words;
    std::string want;
  };
  for (const Case& c : {
           Case{{"list"}, both},
           Case{{"list", "ignored", "words"}, both},
           Case{{"find", "GIT"}, g + "  github                   ada  v1\n"},
           Case{{"find", "m.test"}, m + "  mail                     bob  v1\n"},
           Case{{"find", "bob"}, m + "  mail                     bob  v1\n"},
           Case{{"find", "nothing"}, ""},
           Case{{"trash"}, ""},
           Case{{"find", "--json", "bob"},
                "[{\"id\":\"" + mail_ +
                    "\",\"name\":\"mail\",\"url\":\"https://m.test\","
                    "\"username\":\"bob\",\"version\":1}]\n"},
           Case{{"list", "-json"},
                "[{\"id\":\"" + github_ +
                    "\",\"name\":\"github\",\"url\":\"\",\"username\":\"ada\","
                    "\"version\":1},{\"id\":\"" +
                    mail_ +
                    "\",\"name\":\"mail\",\"url\":\"https://m.test\","
                    "\"username\":\"bob\",\"version\":1}]\n"},
       }) {
    SCOPED_TRACE(c.words[0] + " " + c.words.back());
    const Ran r = run(c.words);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(ShowTest, AnAmbiguousNameListsTheCandidates) {
  idOf(run({"add", "Mail"}, "x\n"));
  const Ran r = run({"get", "mail"});
  const std::string lines = r.error.message();
  EXPECT_TRUE(
      lines.starts_with("\"mail\" is ambiguous (2 matches); use the id\n  "))
      << lines;
  EXPECT_NE(lines.find("\n  " + mail_.substr(0, 8) + "  mail  bob"),
            std::string::npos)
      << lines;
  EXPECT_EQ(run({"get", "nosuch"}).error.message(),
            "no entry matches \"nosuch\"");
}

// Stored text may hold control characters; on a terminal they are shown
// escaped, and a pipe gets them as stored.
TEST_F(ShowTest, ControlCharactersAreEscapedOnlyOnATerminal) {
  ASSERT_FALSE(run({"edit", "mail", "--notes", "a\x1b]0;x\x07z"}).error);
  EXPECT_EQ(run({"get", "mail", "--field", "notes"}).out, "a\x1b]0;x\x07z\n");
  terminal_ = true;
  EXPECT_EQ(run({"get", "mail", "--field", "notes"}).out, "a\\x1b]0;x\\x07z\n");
}

}  // namespace
}  // namespace ks
