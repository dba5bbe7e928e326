#include "internal/vault/unicode.h"

#include <gtest/gtest.h>

namespace vault {
namespace {

TEST(Unicode, EqualFoldIsSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"GitHub", "github", true},
      {"k", "\u212a", true},              // Kelvin sign
      {"s", "\u017f", true},              // long s
      {"\u03c3", "\u03c2", true},         // sigma and final sigma
      {"stra\u00dfe", "STRASSE", false},  // full folding only
      {"i", "\u0131", false},             // dotless i
      {"I", "\u0130", false},             // dotted capital I
      {"\u0130", "\u0131", false},
      {"\u0130", "\u0130", true},
      {"ab", "abc", false},
      {"\xff", "\xff", true},  // invalid bytes compare as U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
  // Lower-casing still takes the dotted capital I to plain i.
  EXPECT_EQ(Lower("\u0130D"), "id");
}

}  // namespace
}  // namespace vault
