#include "internal/vault/totp.h"

#include <gtest/gtest.h>

#include "internal/crypto/sha1.h"

namespace vault {
namespace {

std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string sha1Hex(std::string_view data, int repeat = 1) {
  Sha1 h;
  for (int i = 0; i < repeat; ++i) h.Update(data);
  const auto d = h.Final();
  return hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

TEST(Sha1, Rfc3174Vectors) {
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1Hex("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(
      sha1Hex(
          "0123456701234567012345670123456701234567012345670123456701234567",
          10),
      "dea356a2cddd90c7a7ecedc5ebb563934f460452");
}

TEST(Hmac, Rfc2202AndRfc4231Vectors) {
  struct Case {
    HashAlg alg;
    std::string key;
    std::string data;
    const char* want;
  };
  const std::string aa80(80, '\xaa');
  const std::string aa131(131, '\xaa');
  std::string key25;
  for (char c = 1; c <= 25; ++c) key25.push_back(c);
  const Case cases[] = {
      {HashAlg::kSha1, std::string(20, '\x0b'), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {HashAlg::kSha1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {HashAlg::kSha1, std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {HashAlg::kSha1, key25, std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {HashAlg::kSha1, aa80,
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {HashAlg::kSha1, aa80,
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size "
       "Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {HashAlg::kSha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HashAlg::kSha256, aa131,
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {HashAlg::kSha512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {HashAlg::kSha512, aa131,
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(hex(Hmac(c.alg, c.key, c.data)), c.want);
  }
}

// RFC 6238 appendix B: 8-digit codes for its three seeds.
TEST(TotpCode, Rfc6238Vectors) {
  struct Case {
    int64_t t;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  const struct {
    HashAlg alg;
    const char* seed;
  } seeds[] = {
      {HashAlg::kSha1, "12345678901234567890"},
      {HashAlg::kSha256, "12345678901234567890123456789012"},
      {HashAlg::kSha512,
       "1234567890123456789012345678901234567890123456789012345678901234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const char* want[] = {c.sha1, c.sha256, c.sha512};
    for (int i = 0; i < 3; ++i) {
      TotpParams p;
      p.secret = SecretBytes(seeds[i].seed);
      p.algorithm = seeds[i].alg;
      p.digits = 8;
      EXPECT_EQ(TotpCode(p, c.t), want[i]);
    }
  }
}

TEST(ParseTotp, UrisAndBareSecrets) {
  struct Case {
    const char* in;
    const char* codeAt1700000000;  // nullptr: a parse error
  };
  // JBSWY3DPEHPK3PXP at 1700000000: 324550 with a 30 s period, 508648 with
  // 60 s (computed independently of this code).
  const Case cases[] = {
      {"JBSWY3DPEHPK3PXP", "324550"},
      {"  jbsw y3dp-ehpk 3pxp ", "324550"},
      {"otpauth://totp/Example:ada@example.com?secret=JBSWY3DPEHPK3PXP&"
       "issuer=Example",
       "324550"},
      {"OTPAUTH://TOTP/x?Secret=JBSWY3DPEHPK3PXP&period=60", "508648"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=SHA1&digits=6",
       "324550"},
      {"otpauth://totp/x?secret=JBSW%59%33DPEHPK3PXP", "324550"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=9", nullptr},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=5", nullptr},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=0", nullptr},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=MD5", nullptr},
      {"otpauth://totp/x?secret=JBSW%5", nullptr},
      {"otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=1", nullptr},
      {"otpauth://totp/x?issuer=nobody", nullptr},
      {"https://example.com/?secret=JBSWY3DPEHPK3PXP", nullptr},
      {"not base32!", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<TotpParams> p = ParseTotp(c.in);
    ASSERT_EQ(p.ok(), c.codeAt1700000000 != nullptr);
    if (p.ok()) {
      EXPECT_EQ(TotpCode(*p, 1700000000), c.codeAt1700000000);
    }
  }
}

TEST(ParseTotp, ErrorsDoNotShowTheSecret) {
  Result<TotpParams> p = ParseTotp("otpauth://totp/x?secret=JBSWY3DP1HPK3PXP");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "totp: secret is not Base32");
}

TEST(TotpCode, SevenDigitsKeepLeadingZeros) {
  TotpParams p;
  p.secret = SecretBytes("12345678901234567890");
  p.digits = 7;
  // The 8-digit code at 1111111109 is 07081804; seven digits are its last
  // seven, with the leading zero kept.
  EXPECT_EQ(TotpCode(p, 1111111109), "7081804");
  p.digits = 6;
  EXPECT_EQ(TotpCode(p, 1111111109), "081804");
}

}  // namespace
}  // namespace vault
