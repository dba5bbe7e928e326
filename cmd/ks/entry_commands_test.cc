#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/commands.h"
#include "cmd/ks/generator.h"
#include "cmd/ks/test_support.h"
#include "internal/crypto/passphrase.h"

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

TEST_F(EntryTest, ARenameWarnsOfAnotherEntryOfTheNewName) {
  const std::string mail = idOf(run({"add", "mail"}, "a\n"));
  idOf(run({"add", "github"}, "b\n"));
  EXPECT_EQ(run({"edit", "github", "--name", "GitHub"}).err, "");
  const Ran r = run({"edit", "github", "--name", "Mail"});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.err, "warning: \"Mail\" is already the name of " +
                       mail.substr(0, 8) +
                       "; renaming this one too (use ids to tell them "
                       "apart)\n");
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

// get --show without the version line, whose time the clock sets.
class EditTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    id_ = idOf(run({"add", "github", "--user", "ada", "--notes", "n"}, "pw\n"));
  }
  std::string shownNow() {
    const std::string out = run({"get", id_, "--show"}).out;
    return out.substr(out.find('\n') + 1);
  }
  std::string id_;
};

// Each edit in turn, on one entry, and the entry after it.
TEST_F(EditTest, TheNewFlagsChangeWhatTheySay) {
  struct Case {
    Args flags;
    std::string want;
  };
  const std::string head = "  name: gh\n  user: ada\n  url:  \n  pass: pw\n";
  const Case cases[] = {
      {{"--name", "gh"}, head + "  notes: n\n"},
      {{"--field", "pin=1234", "--hidden-field", "recovery=a=b", "--tag",
        "Work", "--tag", " work ", "--tag", "home"},
       head +
           "  notes: n\n  fields:\n    pin: 1234\n    recovery: a=b\n"
           "  tags: Work, home\n"},
      // A field of the same name keeps its place; a tag goes whatever its
      // letter case.
      {{"--hidden-field", "pin=9", "--untag", "WORK"},
       head +
           "  notes: n\n  fields:\n    pin: 9\n    recovery: a=b\n"
           "  tags: home\n"},
      // Clearing comes first, so --clear and a new value replace.
      {{"--clear", "fields", "--field", "only=1", "--clear", "notes",
        "--clear", "user", "--totp", "JBSWY3DPEHPK3PXP"},
       "  name: gh\n  user: \n  url:  \n  pass: pw\n  notes: \n"
       "  totp: (set)\n  fields:\n    only: 1\n  tags: home\n"},
      {{"--clear", "totp", "--clear", "tags", "--clear", "fields", "--url",
        "https://g.test"},
       "  name: gh\n  user: \n  url:  https://g.test\n  pass: pw\n"
       "  notes: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[1]);
    Args words = {"edit", id_};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    const Ran r = run(words);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shownNow(), c.want);
  }
}

TEST_F(EditTest, AnEditThatChangesNothingWritesNothing) {
  ASSERT_FALSE(run({"edit", id_, "--tag", "work"}).error);
  const std::string before = vault::testing::ReadFile(path());
  struct Case {
    Args flags;
    std::string input;
  };
  for (const Case& c : {
           Case{{}, ""},
           Case{{"--user", "ada", "--notes", "n", "--name", "github"}, ""},
           Case{{"--tag", "WORK", "--untag", "nosuch"}, ""},
           Case{{"--clear", "url", "--clear", "totp", "--clear", "fields"}, ""},
           Case{{"--password"}, "pw\n"},
       }) {
    SCOPED_TRACE(c.flags.empty() ? "(none)" : c.flags[0]);
    Args words = {"edit", "github"};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    const Ran r = run(words, c.input);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, "nothing to change\n");
    EXPECT_EQ(vault::testing::ReadFile(path()), before);
  }
}

TEST_F(EditTest, PasswordFlagAsksEvenWhenTheEntryHasOne) {
  const Ran r = run({"edit", "github", "--password"}, "chosen\nignored\n");
  ASSERT_FALSE(r.error) << r.error.message();
  // From a pipe the answer is one line: nobody types there to mistype.
  EXPECT_EQ(r.err, "Password for entry: ");
  EXPECT_EQ(r.out, id_ + " v2\n");
  EXPECT_EQ(field("github", "password"), "chosen\n");
}

// How many words of the EFF list make up phrase, joined by '-'; 0 when it
// is not made of them. Four words hold a '-' themselves, so a split at
// every '-' may have to join two pieces again.
size_t effWords(std::string_view phrase) {
  const std::set<std::string_view> list(vault::kEffLargeWords.begin(),
                                        vault::kEffLargeWords.end());
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    const size_t dash = phrase.find('-', at);
    pieces.push_back(phrase.substr(at, dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  // counts[i]: the word counts that pieces[0, i) can be read as.
  std::vector<std::set<size_t>> counts(pieces.size() + 1);
  counts[0].insert(0);
  for (size_t i = 0; i < pieces.size(); ++i) {
    for (size_t n : counts[i]) {
      if (list.count(pieces[i])) counts[i + 1].insert(n + 1);
      if (i + 1 < pieces.size()) {
        const std::string joined =
            std::string(pieces[i]) + "-" + std::string(pieces[i + 1]);
        if (list.count(joined)) counts[i + 2].insert(n + 1);
      }
    }
  }
  return counts.back().size() == 1 ? *counts.back().begin() : 0;
}

TEST_F(EntryTest, PassphrasesHaveTheWordsAsked) {
  struct Case {
    Args words;
    size_t want;
  };
  for (const Case& c : {Case{{"phrase"}, 6}, Case{{"phrase", "1"}, 1},
                        Case{{"phrase", "12"}, 12}}) {
    SCOPED_TRACE(c.want);
    const Ran r = run(c.words);
    ASSERT_FALSE(r.error) << r.error.message();
    ASSERT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(effWords(r.out.substr(0, r.out.size() - 1)), c.want) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const Ran added = run({"add", "mail", "--phrase", "4"});
  ASSERT_FALSE(added.error) << added.error.message();
  const std::string prefix = "generated password: ";
  ASSERT_TRUE(added.err.starts_with(prefix)) << added.err;
  const std::string phrase = added.err.substr(prefix.size());
  EXPECT_EQ(effWords(phrase.substr(0, phrase.size() - 1)), 4u);
  EXPECT_EQ(field("mail", "password"), phrase);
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
