/*
 * Checks the wire encoding at its edges. One test writes mpints, compares the bytes with known
 * encodings and reads them back; the other gives the reader malformed fields and requires that its
 * position does not move.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {
namespace {

using std::literals::string_view_literals::operator""sv;

// RFC 4251 section 5's examples of the non-negative mpints.
TEST(Mpint, MatchesRfc4251Examples) {
  struct Case {
    std::string_view magnitude;
    const char* wire;
  };
  // The sv suffix keeps embedded zero bytes, so the last magnitude really is three bytes long. It
  // encodes like the one before it.
  for (const Case& c :
       {Case{""sv, "00000000"},
        Case{"\x09\xa3\x78\xf9\xb2\xe3\x32\xa7"sv, "0000000809a378f9b2e332a7"},
        Case{"\x80"sv, "000000020080"}, Case{"\0\0\x80"sv, "000000020080"}}) {
    SCOPED_TRACE(c.wire);
    const std::string out =
        writeWire([&](wireWriter& w) { w.mpint(c.magnitude); });
    EXPECT_EQ(HexEncode(out), c.wire);
    wireReader r(out);
    auto back = r.positiveMpint();
    if (c.magnitude.empty()) {
      EXPECT_FALSE(back.has_value());  // zero is never a key's part
    } else {
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, stripLeadingZeros(c.magnitude));
    }
  }
}

TEST(WireReader, ConsumesNothingFromAFieldItCannotRead) {
  enum class Field { kString, kMpint };
  struct Case {
    const char* name;
    std::string_view in;
    Field field;
  };
  // The literals are split after the length because a hex escape would otherwise swallow the
  // letters of "abcd" as further digits.
  for (const Case& c : {
           Case{"short length", "\0\0\0"sv, Field::kString},
           Case{"length past the end",
                "\0\0\0\x05"
                "abcd"sv,
                Field::kString},
           Case{"length near 2^32",
                "\xff\xff\xff\xff"
                "abcd"sv,
                Field::kString},
           Case{"negative mpint", "\0\0\0\x01\x80"sv, Field::kMpint},
           Case{"needless zero", "\0\0\0\x02\0\x7f"sv, Field::kMpint},
           Case{"zero", "\0\0\0\0"sv, Field::kMpint},
       }) {
    SCOPED_TRACE(c.name);
    wireReader r(c.in);
    EXPECT_FALSE(c.field == Field::kString ? r.string().has_value()
                                           : r.positiveMpint().has_value());
    // The mpint rows hold a well-formed string, so they fail only after it has been read and would
    // expose a reader that advanced too early.
    EXPECT_EQ(r.rest(), c.in);
  }
}

}  // namespace
}  // namespace vault::ssh
