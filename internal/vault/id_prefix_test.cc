#include "internal/vault/id_prefix.h"

#include <gtest/gtest.h>

namespace vault {
namespace {

TEST(UniquePrefixLengths, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one id shows the minimum", {"0123456789abcdef01234567"}, {8}},
      {"apart within 8",
       {"aaaa0000aaaaaaaaaaaaaaaa", "bbbb0000aaaaaaaaaaaaaaaa"},
       {8, 8}},
      {"sharing the first 8",
       {"abcd0000f1aaaaaaaaaaaaaa", "abcd0000f2aaaaaaaaaaaaaa",
        "abcd0000aaaaaaaaaaaaaaaa", "ffff0000aaaaaaaaaaaaaaaa"},
       {10, 10, 9, 8}},
      {"either neighbour may decide",
       {"abcdefgh123", "abcdefgh2", "abcdefgh13"},
       {10, 9, 10}},
      {"a short id, and one another begins with",
       {"abc", "abcdefgh12", "abcdefgh1"},
       {3, 10, 9}},
      {"the same id twice", {"abcdefghij", "abcdefghij"}, {10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UniquePrefixLengths(c.ids), c.want);
    // The same asked for one id at a time, and for many (more than are
    // looked at one by one) at once.
    std::vector<std::string_view> many;
    std::vector<size_t> wantMany;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(UniquePrefixLengthsOf(c.ids, {c.ids[i]}),
                std::vector<size_t>{c.want[i]});
    }
    for (int round = 0; round < 40 && !c.ids.empty(); ++round) {
      many.push_back(c.ids[round % c.ids.size()]);
      wantMany.push_back(c.want[round % c.ids.size()]);
    }
    EXPECT_EQ(UniquePrefixLengthsOf(c.ids, many), wantMany);
  }
}

TEST(UniquePrefixLengthsOf, AnIdNotAmongThemShowsWhole) {
  const std::vector<std::string> ids = {"abcdefgh12", "abcdefgh34"};
  EXPECT_EQ(UniquePrefixLengthsOf(ids, {"abcdefgh56", "abcdefgh12"}),
            (std::vector<size_t>{10, 9}));
  std::vector<std::string_view> many(40, "zz");
  EXPECT_EQ(UniquePrefixLengthsOf(ids, many), std::vector<size_t>(40, 2));
}

TEST(UniquePrefixLengths, PrefixesPickOutTheirIdAlone) {
  // Crafted ids that share long runs, in an order no sort gives.
  const std::vector<std::string> ids = {
      "7f3a00000000000000000001", "7f3a00000000000000000010",
      "7f3a00001000000000000000", "7f3a00000000000000000000",
      "7f3b00000000000000000000", "00000000000000000000000f"};
  const std::vector<size_t> got = UniquePrefixLengths(ids, 4);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string prefix = ids[i].substr(0, got[i]);
    size_t matching = 0;
    for (const std::string& other : ids) matching += other.starts_with(prefix);
    EXPECT_EQ(matching, 1u);
    // One character fewer no longer picks it out, unless at the minimum.
    if (got[i] > 4) {
      const std::string shorter = ids[i].substr(0, got[i] - 1);
      size_t more = 0;
      for (const std::string& other : ids) more += other.starts_with(shorter);
      EXPECT_GT(more, 1u);
    }
  }
}

}  // namespace
}  // namespace vault
