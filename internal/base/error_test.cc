/*
 * Pins down how errors are formatted, chained, matched and carried in a Result. Most tests walk a
 * table of cases and name the current one with SCOPED_TRACE, so a failure shows which row broke.
 * Text and identity are checked apart: message() is compared as a string, while Is() must follow
 * the chain of causes to one particular sentinel. The two sentinels at the top are shared by the
 * tests and are only read, so the tests can run in any order.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vault {
namespace {

// Both sentinels carry the same text, so a match by message instead of identity would make the
// "other sentinel" cases fail.
inline const Error kTestSentinel = Error::Sentinel("test sentinel");
inline const Error kOtherSentinel = Error::Sentinel("test sentinel");

TEST(Errorf, FormatsEachVerb) {
  const Error inner = Errorf("inner");
  struct Case {
    Error got;
    const char* want;
  };
  // In the padding row, the two bytes c3 a9 are one code point, so %4s adds three spaces; counting
  // bytes would add two.
  const Case cases[] = {
      {Errorf("open %s: %d bytes", "f", 42), "open f: 42 bytes"},
      {Errorf("%s%s", std::string("a"), std::string_view("b")), "ab"},
      {Errorf("%d %d", std::numeric_limits<int64_t>::min(),
              uint32_t{4294967295}),
       "-9223372036854775808 4294967295"},
      {Errorf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {Errorf("%q", ""), "\"\""},
      {Errorf("100%%"), "100%"},
      {Errorf("a trailing %"), "a trailing %"},
      {Errorf("%s and %d"), "%!s(MISSING) and %!d(MISSING)"},
      // Padding counts code points, not bytes.
      {Errorf("[%-4s][%4s]", "ab", "\xc3\xa9"), "[ab  ][   \xc3\xa9]"},
      {Errorf("[%2s]", "longer"), "[longer]"},
      {Errorf("read: %s", inner), "read: inner"},
      {Errorf("read: %w", inner), "read: inner"},
      {Errorf(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Holds for Errorf("") too: an empty message is still an error, so message() cannot stand in
    // for this test.
    EXPECT_TRUE(c.got);
    EXPECT_EQ(c.got.message(), c.want);
  }
  EXPECT_EQ(Sprintf("%-3s|%d|%q", "x", 7, "y"), "x  |7|\"y\"");
}

TEST(Errorf, OnlyPercentWKeepsTheCause) {
  const Error inner = Errorf("disk full");
  const Error wrapped = Errorf("save %q: %w", "v.json", inner);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "disk full");
  EXPECT_EQ(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(Errorf("save: %s", inner).cause(), nullptr);
  EXPECT_EQ(Errorf("no cause").cause(), nullptr);

  // Wrap puts its context and ": " in front and makes its argument the cause, so the chain here is
  // ctx, wrapped, inner.
  const Error ctx = Wrap(wrapped, "sync: push");
  EXPECT_EQ(ctx.message(), "sync: push: save \"v.json\": disk full");
  ASSERT_NE(ctx.cause(), nullptr);
  EXPECT_EQ(ctx.cause()->message(), wrapped.message());
}

TEST(Error, EmptyMeansSuccess) {
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().message(), "");
  EXPECT_EQ(Error().cause(), nullptr);
  // A sentinel with no text of its own is still an error.
  EXPECT_TRUE(Error::Sentinel(""));
}

TEST(Is, FindsASentinelByIdentityThroughCauses) {
  struct Case {
    const char* name;
    Error err;
    // A reference, so each row passes Is() the very object named; that object must outlive the
    // table.
    const Error& sentinel;
    bool want;
  };
  const Error plain = Errorf("test sentinel");
  const Error copied = kTestSentinel;
  const Case cases[] = {
      {"itself", kTestSentinel, kTestSentinel, true},
      {"a copy", copied, kTestSentinel, true},
      {"wrapped once", Wrap(kTestSentinel, "a"), kTestSentinel, true},
      {"wrapped thrice", Wrap(Errorf("b: %w", Wrap(kTestSentinel, "c")), "a"),
       kTestSentinel, true},
      {"same text, other sentinel", kTestSentinel, kOtherSentinel, false},
      {"wrapped, other sentinel", Wrap(kTestSentinel, "a"), kOtherSentinel,
       false},
      {"formatted with %s", Errorf("a: %s", kTestSentinel), kTestSentinel,
       false},
      {"same text, no identity", plain, kTestSentinel, false},
      {"not a sentinel, even to itself", plain, plain, false},
      {"success", Error(), kTestSentinel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, c.sentinel), c.want);
  }
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    // A std::string, because the row with a zero byte needs an explicit length; a C string would
    // end there.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"back\\slash \"q\"", "\"back\\\\slash \\\"q\\\"\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85", "\"\\u0085\""},              // NEL, a C1 control
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // a language tag
      {"\xff"
       "a\xc3",
       "\"\\xffa\\xc3\""},  // invalid UTF-8, byte by byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(ErrnoText, StartsInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(Errorf("open %s: %s", "/x", ErrnoText(EACCES)).message(),
            "open /x: permission denied");
}

TEST(Result, HoldsAValueOrAnError) {
  Result<std::string> value = std::string("v");
  ASSERT_TRUE(value.ok());
  EXPECT_FALSE(value.error());
  EXPECT_EQ(*value, "v");
  EXPECT_EQ(value->size(), 1u);
  // An Error converts to a failed Result and keeps its causes, so Is() still finds the sentinel
  // below "load".
  Result<std::string> failed = Wrap(kTestSentinel, "load");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), kTestSentinel));
}

}  // namespace
}  // namespace vault
