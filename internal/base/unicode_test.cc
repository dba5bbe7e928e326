#include "internal/base/unicode.h"

#include <gtest/gtest.h>

#include <string>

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
    // Equal texts hash alike, so a lookup may compare hashes first.
    if (c.equal) {
      EXPECT_EQ(FoldHash(c.a), FoldHash(c.b));
    }
  }
  // Lower-casing still takes the dotted capital I to plain i.
  EXPECT_EQ(Lower("\u0130D"), "id");
}

TEST(EscapeControls, Cases) {
  struct Case {
    std::string in, terminal, server;
  };
  for (const Case& c : {
           Case{"plain é €", "plain é €", "plain é €"},
           Case{"a\x1b]0;t\x07z", "a\\x1b]0;t\\x07z", "a\\x1b]0;t\\x07z"},
           Case{"l1\nl2\tx\r", "l1\nl2\tx\\r", "l1\\nl2\\tx\\r"},
           Case{"\xc2\x9b" "2J\xc2\x9d\xc2\xa0", "\\u009b2J\\u009d\xc2\xa0",
                "\\u009b2J\\u009d\xc2\xa0"},
           Case{std::string("\0\x7f", 2), "\\x00\\x7f", "\\x00\\x7f"},
           Case{"\xc2", "\xc2", "\xc2"},  // a cut-off sequence stays
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControls(c.in), c.terminal);
    EXPECT_EQ(ServerText(c.in), c.server);
  }
}

TEST(ServerText, CutsAt512BytesWithoutSplittingAnEscapeOrCharacter) {
  struct Case {
    std::string in;
    size_t keptBytes;  // before the "…"; npos: nothing cut
  };
  for (const Case& c : {
           Case{std::string(512, 'x'), std::string::npos},
           Case{std::string(513, 'x'), 512},
           Case{std::string(510, 'x') + "\x1b", 510},   // "\x1b" would make 514
           Case{std::string(511, 'x') + "\xe2\x82\xac", 511},  // "€" does not fit
       }) {
    const std::string got = ServerText(c.in);
    if (c.keptBytes == std::string::npos) {
      EXPECT_EQ(got, c.in);
      continue;
    }
    EXPECT_EQ(got, c.in.substr(0, c.keptBytes) + "\xe2\x80\xa6");
  }
}

}  // namespace
}  // namespace vault
