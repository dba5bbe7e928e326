#include "internal/vault/tags.h"

#include <gtest/gtest.h>

namespace vault {
namespace {

TEST(AddTag, TrimsAndRefusesEmptyOrFoldedDuplicates) {
  std::vector<std::string> tags;
  struct Case {
    const char* tag;
    bool added;
  };
  for (const Case& c :
       {Case{" Work ", true}, Case{"work", false}, Case{"WORK", false},
        Case{"\t", false}, Case{"", false}, Case{"Straße", true},
        Case{"STRASSE", true}, Case{"ǅ", true}, Case{"ǆ", false}}) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(AddTag(tags, c.tag), c.added);
  }
  // Simple folding: ß is not ss, and the order of first appearance stays.
  EXPECT_EQ(tags, (std::vector<std::string>{"Work", "Straße", "STRASSE", "ǅ"}));
  EXPECT_TRUE(HasTag(tags, "ǆ"));
  EXPECT_TRUE(HasTag(tags, "strasse "));
  EXPECT_FALSE(HasTag(tags, "stras"));
}

TEST(RemoveTag, RemovesTheFoldedMatchOnly) {
  std::vector<std::string> tags = {"a", "Bee", "c"};
  EXPECT_FALSE(RemoveTag(tags, "be"));
  EXPECT_TRUE(RemoveTag(tags, " BEE"));
  EXPECT_FALSE(RemoveTag(tags, "bee"));
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace vault
