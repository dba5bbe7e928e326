#include "internal/ssh/key.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/crypto/crypto.h"
#include "internal/ssh/signature.h"
#include "internal/ssh/test_support.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {
namespace {

using testing::Fixture;
using testing::FixtureKey;

// The blob of a .pub line's second field.
std::string blobOfLine(const std::string& line) {
  const size_t a = line.find(' ');
  const size_t b = line.find_first_of(" \n", a + 1);
  Result<std::string> blob = Base64Decode(line.substr(a + 1, b - a - 1));
  EXPECT_TRUE(blob.ok());
  return blob.ok() ? *blob : "";
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What ssh-keygen -lf printed for each fixture's .pub file.
TEST(PublicKey, FingerprintAndLineMatchSshKeygen) {
  struct Case {
    const char* pub;
    const char* comment;
    const char* keygenLine;
  };
  for (const Case& c : {
           Case{"ed25519.pub", "ed25519 fixture",
                "256 SHA256:FacuI+SA1wG0ovZAiK5dYLRpfiaSZd1f7IOaOQjlJsQ "
                "ed25519 fixture (ED25519)"},
           Case{"ecdsa.pub", "ecdsa fixture",
                "256 SHA256:4pa4J2O2BXYaTt4qkAX5glpR66F1YiQ5x6HbNT3zITY "
                "ecdsa fixture (ECDSA)"},
           Case{"rsa.pub", "rsa fixture",
                "1024 SHA256:ehvH3YnVOCUYk/t+Gkr/2iJIa6wiMAc827lfh3DGHRA "
                "rsa fixture (RSA)"},
       }) {
    SCOPED_TRACE(c.pub);
    const std::string line = trimmed(Fixture(c.pub));
    Result<PublicKey> key = ParsePublicKey(blobOfLine(line));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(FingerprintLine(*key, c.comment), c.keygenLine);
    EXPECT_EQ(AuthorizedKeysLine(*key, c.comment), line);
  }
}

TEST(PublicKey, CommentsStayOnOneLine) {
  Result<PublicKey> key = ParsePublicKey(blobOfLine(Fixture("ed25519.pub")));
  ASSERT_TRUE(key.ok());
  const std::string fp = Fingerprint(*key);
  EXPECT_EQ(FingerprintLine(*key, ""), "256 " + fp + " no comment (ED25519)");
  EXPECT_EQ(FingerprintLine(*key, "a\nb\x7f"), "256 " + fp + " a?b? (ED25519)");
  const std::string bare = AuthorizedKeysLine(*key, "");
  EXPECT_EQ(bare, trimmed(Fixture("ed25519.pub")).substr(0, bare.size()));
  EXPECT_EQ(AuthorizedKeysLine(*key, "x\ry"), bare + " x?y");
}

TEST(ParsePublicKey, RefusesMalformedAndUnsupportedBlobs) {
  const std::string ed = blobOfLine(Fixture("ed25519.pub"));
  const std::string ec = blobOfLine(Fixture("ecdsa.pub"));
  const std::string rsaN(128, '\x9b');
  struct Case {
    const char* name;
    std::string blob;
    bool unsupported;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"trailing byte", ed + "x", false},
      {"short Ed25519 key", ed.substr(0, ed.size() - 1), false},
      {"Ed25519 key of 33 bytes", writeWire([](wireWriter& w) {
         w.string("ssh-ed25519");
         w.string(std::string(33, 'k'));
       }),
       false},
      {"DSA", writeWire([](wireWriter& w) { w.string("ssh-dss"); }), true},
      {"P-384", writeWire([](wireWriter& w) {
         w.string("ecdsa-sha2-nistp256");
         w.string("nistp384");
       }),
       true},
      {"compressed point", writeWire([](wireWriter& w) {
         w.string("ecdsa-sha2-nistp256");
         w.string("nistp256");
         w.string("\x02" + std::string(32, 'x'));
       }),
       false},
      {"point of the wrong length", ec.substr(0, ec.size() - 1), false},
      {"RSA exponent with a needless zero", writeWire([&](wireWriter& w) {
         w.string("ssh-rsa");
         w.string(std::string("\0\x01", 2));
         w.mpint(rsaN);
       }),
       false},
      {"negative RSA modulus", writeWire([&](wireWriter& w) {
         w.string("ssh-rsa");
         w.mpint("\x03");
         w.string(rsaN);
       }),
       false},
      {"RSA of 1016 bits", writeWire([&](wireWriter& w) {
         w.string("ssh-rsa");
         w.mpint("\x03");
         w.mpint(rsaN.substr(1));
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PublicKey> key = ParsePublicKey(c.blob);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(Is(key.error(), kUnsupportedKey), c.unsupported)
        << key.error().message();
  }
}

TEST(GenerateEd25519, MakesAPairThatSigns) {
  const KeyPair a = GenerateEd25519("a@host");
  const KeyPair b = GenerateEd25519("b@host");
  EXPECT_NE(a.Public.Blob, b.Public.Blob);
  EXPECT_EQ(a.Comment, "a@host");
  Result<KeyPair> again = KeyPairFromPrivate(a.Private.Reveal(), "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Public.Blob, a.Public.Blob);
  Result<std::string> sig = Sign(a.Private.Reveal(), "data", 0);
  ASSERT_TRUE(sig.ok());
  wireReader r(*sig);
  r.string();
  auto raw = r.string();
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(Ed25519Verify(a.Public.Blob.substr(a.Public.Blob.size() - 32),
                            "data", *raw));
}

// Each private key with one part changed: the pair must be refused.
TEST(KeyPairFromPrivate, RefusesPartsThatDoNotBelongTogether) {
  struct Case {
    const char* fixture;
    size_t fromEnd;  // which byte to change, counted from the end
  };
  for (const Case& c : {
           Case{"ed25519.key", 1},   // the public key inside the secret
           Case{"ed25519.key", 40},  // the seed
           Case{"ecdsa.key", 1},     // the scalar
           Case{"ecdsa.key", 40},    // the point
           Case{"rsa.key", 1},       // q
           Case{"rsa.key", 100},     // p
           Case{"rsa.key", 200},     // q^-1 mod p
           Case{"rsa.key", 300},     // d
       }) {
    SCOPED_TRACE(std::string(c.fixture) + " byte " + std::to_string(c.fromEnd));
    const KeyPair key = FixtureKey(c.fixture);
    ASSERT_TRUE(KeyPairFromPrivate(key.Private.Reveal(), "").ok());
    SecretBytes changed = key.Private.Clone();
    changed.data()[changed.size() - c.fromEnd] ^= 0x10;
    EXPECT_FALSE(KeyPairFromPrivate(changed.Reveal(), "").ok());
  }
}

}  // namespace
}  // namespace vault::ssh
