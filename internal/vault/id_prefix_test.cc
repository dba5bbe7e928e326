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

// Many ids of this system's form, crowded into a few shared beginnings,
// with one twice: each gets the shortest prefix of at least the minimum
// that no other id begins with, as comparing every pair says. The same ids
// with one of another form beside them give the same lengths.
TEST(UniquePrefixLengths, ManyIdsAsEveryPairSays) {
  std::vector<std::string> ids;
  uint64_t x = 12345;
  auto next = [&x] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 33;
  };
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 300; ++i) {
    std::string id =
        ids.empty() ? std::string(24, '0') : ids[next() % ids.size()];
    for (size_t d = next() % 24; d < 24; ++d) id[d] = kHex[next() % 16];
    ids.push_back(id);
  }
  ids.push_back(ids[17]);
  const size_t minLength = 8;
  std::vector<size_t> want;
  for (size_t i = 0; i < ids.size(); ++i) {
    size_t length = 24;
    for (size_t l = minLength; l < 24; ++l) {
      bool alone = true;
      for (size_t j = 0; j < ids.size() && alone; ++j) {
        alone = j == i || !ids[j].starts_with(ids[i].substr(0, l));
      }
      if (alone) {
        length = l;
        break;
      }
    }
    want.push_back(length);
  }
  EXPECT_EQ(UniquePrefixLengths(ids, minLength), want);
  std::vector<std::string_view> wanted(ids.begin(), ids.end());
  wanted.push_back("ffffffffffffffffffffffff");
  wanted.push_back("not-an-id");
  std::vector<size_t> wantOf = want;
  wantOf.push_back(24);
  wantOf.push_back(9);
  EXPECT_EQ(UniquePrefixLengthsOf(ids, wanted, minLength), wantOf);

  std::vector<std::string> mixed = ids;
  mixed.push_back("z");
  std::vector<size_t> wantMixed = want;
  wantMixed.push_back(1);
  EXPECT_EQ(UniquePrefixLengths(mixed, minLength), wantMixed);
}

}  // namespace
}  // namespace vault
