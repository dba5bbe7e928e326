#include <gtest/gtest.h>

#include <string>

#include "cmd/ks/commands.h"
#include "cmd/ks/generator.h"
#include "cmd/ks/test_support.h"

namespace ks {
namespace {

using testing::KsTest;
using testing::Ran;

class EntryTest : public KsTest {
 protected:
  void SetUp() override { makeVault(); }

  std::string field(const std::string& name, const std::string& f) {
    return run({"get", name, "--field", f}).out;
  }
};

TEST_F(EntryTest, AddAsksForThePasswordUnlessOneIsGenerated) {
  const Ran typed = run({"add", "github", "--user", "ada"}, "s3cret\r\n");
  ASSERT_FALSE(typed.error) << typed.error.message();
  EXPECT_EQ(typed.err, "Password for entry: ");
  idOf(typed);
  EXPECT_EQ(field("github", "password"), "s3cret\n");
  EXPECT_EQ(field("github", "user"), "ada\n");

  const Ran generated = run({"add", "mail", "--gen", "12"});
  ASSERT_FALSE(generated.error) << generated.error.message();
  const std::string prefix = "generated password: ";
  ASSERT_TRUE(generated.err.starts_with(prefix)) << generated.err;
  const std::string password = generated.err.substr(
      prefix.size(), generated.err.size() - 1 - prefix.size());
  EXPECT_EQ(password.size(), 12u);
  EXPECT_EQ(password.find_first_not_of(kAlphabet), std::string::npos);
  EXPECT_EQ(field("mail", "password"), password + "\n");
}

TEST_F(EntryTest, AddWarnsOfAnotherEntryOfTheSameName) {
  const std::string first = idOf(run({"add", "github"}, "a\n"));
  const Ran second = run({"add", "GitHub"}, "b\n");
  ASSERT_FALSE(second.error) << second.error.message();
  EXPECT_EQ(second.err, "warning: \"GitHub\" is already the name of " +
                            first.substr(0, 8) +
                            "; adding another (use ids to tell them apart)\n"
                            "Password for entry: ");
  EXPECT_NE(idOf(second), first);
}

TEST_F(EntryTest, EditAppendsAVersionWithTheFieldsGiven) {
  const std::string id =
      idOf(run({"add", "github", "--user", "ada", "--notes", "n"}, "pw\n"));
  const Ran edited = run({"edit", "github", "--url", "https://g.test"});
  ASSERT_FALSE(edited.error) << edited.error.message();
  EXPECT_EQ(edited.out, id + " v2\n");
  EXPECT_EQ(edited.err, "");  // the password is kept, so none is asked for
  EXPECT_EQ(field(id, "url"), "https://g.test\n");
  EXPECT_EQ(field(id, "notes"), "n\n");
  EXPECT_EQ(field(id, "password"), "pw\n");
  EXPECT_EQ(run({"edit", "nosuch"}).error.message(),
            "no entry matches \"nosuch\"");
}

TEST_F(EntryTest, RmLeavesTheEntryInTheTrashUntilRestored) {
  const std::string id = idOf(run({"add", "github", "--user", "ada"}, "pw\n"));
  const std::string shortId = id.substr(0, 8);
  const Ran removed = run({"rm", "github"});
  ASSERT_FALSE(removed.error) << removed.error.message();
  EXPECT_EQ(removed.out + removed.err, "");
  EXPECT_EQ(run({"list"}).out, "");
  EXPECT_EQ(run({"trash"}).out,
            shortId + "  github                   deleted at v2\n");
  EXPECT_EQ(run({"get", "github"}).error.message(),
            "no entry matches \"github\"");
  EXPECT_EQ(run({"restore", "github"}).out, id + " v3\n");
  EXPECT_EQ(run({"list"}).out,
            shortId + "  github                   ada  v3\n");
  EXPECT_EQ(run({"trash"}).out, "");
  EXPECT_EQ(field("github", "password"), "pw\n");
}

TEST_F(KsTest, GenPrintsAPasswordOfTheLengthAsked) {
  struct Case {
    Args words;
    size_t want;
  };
  for (const Case& c :
       {Case{{"gen"}, 24}, Case{{"gen", "8"}, 8}, Case{{"gen", "0x10"}, 16},
        Case{{"gen", "x"}, 24}, Case{{"gen", "0"}, 0},
        Case{{"gen", "4096"}, 4096}, Case{{"gen", "40", "ignored"}, 40}}) {
    SCOPED_TRACE(c.words.back());
    const Ran r = run(c.words);
    ASSERT_FALSE(r.error) << r.error.message();
    ASSERT_EQ(r.out.size(), c.want + 1);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find_first_not_of(kAlphabet), c.want);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace ks
