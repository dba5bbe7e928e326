#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace vault {
namespace {

TEST(HexEncode, IsLowercaseHighNibbleFirst) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

// RFC 4648 section 10.
TEST(Base64, MatchesRfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="},
        Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
        Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    Result<std::string> decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.plain);
  }
}

// RFC 4648 sections 5 and 10, without the padding.
TEST(Base64URL, UsesTheUrlAlphabetWithoutPadding) {
  struct Case {
    std::string plain;
    const char* encoded;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
        Case{"foob", "Zm9vYg"}, Case{"foobar", "Zm9vYmFy"},
        Case{"\xfb\xff\xbf", "-_-_"}, Case{"\xfb\xef", "--8"}}) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64URLEncode(c.plain), c.encoded);
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string encoded = Base64Encode(all);
  EXPECT_EQ(
      encoded.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  Result<std::string> decoded = Base64Decode(encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, all);
}

TEST(Base64Decode, Cases) {
  struct Case {
    std::string in;
    const char* want;  // nullptr when an error is expected
    const char* wantErr;
  };
  const Case cases[] = {
      // Line breaks are ignored anywhere, even between padding characters.
      {"Zm9v\r\nYmFy", "foobar", nullptr},
      {"\r\nZm\n9vYg=\r\n=\n", "foob", nullptr},
      {"\n\r\n", "", nullptr},
      // Bits below the last whole byte are not checked.
      {"Zh==", "f", nullptr},
      {"Zm9=", "fo", nullptr},
      // Missing, misplaced or excess padding.
      {"Zm9vYg", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9vYg=", nullptr, "illegal base64 data at input byte 7"},
      {"Zm9vYg=\n", nullptr, "illegal base64 data at input byte 8"},
      {"Zg=", nullptr, "illegal base64 data at input byte 3"},
      {"Z", nullptr, "illegal base64 data at input byte 0"},
      {"Zm9vY===", nullptr, "illegal base64 data at input byte 5"},
      {"Zm9v====", nullptr, "illegal base64 data at input byte 4"},
      {"====", nullptr, "illegal base64 data at input byte 0"},
      {"Zm=9", nullptr, "illegal base64 data at input byte 3"},
      {"Zm8==", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9vYmE=Zg==", nullptr, "illegal base64 data at input byte 8"},
      // Characters outside the alphabet, URL-safe ones included.
      {" Zm9v", nullptr, "illegal base64 data at input byte 0"},
      {"Zm9v\t", nullptr, "illegal base64 data at input byte 4"},
      {"Zm-_", nullptr, "illegal base64 data at input byte 2"},
      {"Zm9v\xff", nullptr, "illegal base64 data at input byte 4"},
      {std::string("Zm\0v", 4), nullptr, "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = Base64Decode(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

TEST(Base32Decode, Rfc4648VectorsAndAppForms) {
  struct Case {
    std::string in;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"", ""},
      {"MY======", "f"},
      {"MZXQ====", "fo"},
      {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"},
      {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI======", "foobar"},
      // As apps show secrets: no padding, lower case.
      {"mzxw6ytboi", "foobar"},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "12345678901234567890"},
      // Lengths no encoder writes, and characters outside the alphabet.
      {"M", nullptr},
      {"MZX", nullptr},
      {"MZXW6Y", nullptr},
      {"MZXW1YTB", nullptr},
      {"MZ XW", nullptr},
      {"MZ=XW6YTB", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<SecretString> got = Base32Decode(c.in);
    ASSERT_EQ(got.ok(), c.want != nullptr);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace vault
