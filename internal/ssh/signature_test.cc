/*
 * Exercises Sign for each key type through its public interface and takes the result apart again
 * with wireReader. RSA output is compared with stored signatures byte for byte, Ed25519 output is
 * verified with the public key, and ECDSA output, which differs on each call, is checked for its
 * form. The last test feeds Sign inputs that are not exactly one private key.
 */
#include "internal/ssh/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/crypto/crypto.h"
#include "internal/ssh/key.h"
#include "internal/ssh/test_support.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {
namespace {

using testing::Fixture;
using testing::FixtureKey;

constexpr std::string_view kData = "kestrava";

struct parsedSignature {
  std::string algorithm, blob;
};
// Splits a signature into its two fields and requires that nothing follows them. On failure it
// records the failed expectation and returns empty strings, so the caller can go on without
// dereferencing a missing field.
parsedSignature parse(const std::string& sig) {
  wireReader r(sig);
  auto name = r.string();
  auto blob = r.string();
  EXPECT_TRUE(name && blob && r.empty());
  if (!name || !blob) return {};
  return {std::string(*name), std::string(*blob)};
}

// PKCS#1 v1.5 signatures are deterministic: each must be the one openssl
// dgst -sign made of the same bytes with the same key.
TEST(Sign, RsaFlagsPickTheHashAsOpenSslSigns) {
  const KeyPair key = FixtureKey("rsa.key");
  struct Case {
    uint32_t flags;
    const char* algorithm;
    const char* openssl;
  };
  // The fourth row sets both flags (2 | 4 = 6) and expects SHA-256. The last sets 4 | 1 | 8 = 13,
  // where bits 1 and 8 must change nothing.
  for (const Case& c : {
           Case{0, "ssh-rsa", "rsa-sha1.sig"},
           Case{kRsaSha2_256, "rsa-sha2-256", "rsa-sha256.sig"},
           Case{kRsaSha2_512, "rsa-sha2-512", "rsa-sha512.sig"},
           Case{kRsaSha2_256 | kRsaSha2_512, "rsa-sha2-256", "rsa-sha256.sig"},
           Case{kRsaSha2_512 | 1 | 8, "rsa-sha2-512", "rsa-sha512.sig"},
       }) {
    SCOPED_TRACE(c.flags);
    Result<std::string> sig = Sign(key.Private.Reveal(), kData, c.flags);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    const parsedSignature p = parse(*sig);
    EXPECT_EQ(p.algorithm, c.algorithm);
    EXPECT_EQ(p.blob, Fixture(c.openssl));
  }
}

TEST(Sign, Ed25519SignaturesVerifyWhateverTheFlags) {
  const KeyPair key = FixtureKey("ed25519.key");
  // An Ed25519 public blob ends with the raw 32-byte key, which is the form Ed25519Verify is given
  // here.
  const std::string pub = key.Public.Blob.substr(key.Public.Blob.size() - 32);
  Result<std::string> plain = Sign(key.Private.Reveal(), kData, 0);
  Result<std::string> flagged = Sign(key.Private.Reveal(), kData, kRsaSha2_512);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(flagged.ok());
  // Ed25519 is deterministic, so equal bytes show that the flag had no effect.
  EXPECT_EQ(*plain, *flagged);
  const parsedSignature p = parse(*plain);
  EXPECT_EQ(p.algorithm, "ssh-ed25519");
  EXPECT_TRUE(Ed25519Verify(pub, kData, p.blob));
}

// Its validity is shown by ssh-keygen -Y verify and sshd (openssh_test.cc);
// here, its form: two positive mpints that fit P-256's order.
TEST(Sign, EcdsaSignatureHasTheWireForm) {
  const KeyPair key = FixtureKey("ecdsa.key");
  Result<std::string> sig = Sign(key.Private.Reveal(), kData, kRsaSha2_256);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  const parsedSignature p = parse(*sig);
  EXPECT_EQ(p.algorithm, "ecdsa-sha2-nistp256");
  wireReader r(p.blob);
  auto rr = r.positiveMpint();
  auto s = r.positiveMpint();
  ASSERT_TRUE(rr && s && r.empty());
  // positiveMpint drops the sign byte, so the bound is 32 even where the encoded number takes 33
  // bytes.
  EXPECT_LE(rr->size(), 32u);
  EXPECT_LE(s->size(), 32u);
  Result<std::string> again = Sign(key.Private.Reveal(), kData, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *sig);  // a fresh nonce each time
}

TEST(Sign, RefusesWhatIsNotOnePrivateKey) {
  const KeyPair key = FixtureKey("ed25519.key");
  const std::string whole(key.Private.Reveal());
  // In order: nothing at all, one byte too many, one byte too few, and the public blob in place of
  // the private one.
  for (const std::string& bad :
       {std::string(), whole + "x", whole.substr(0, whole.size() - 1),
        std::string(key.Public.Blob)}) {
    EXPECT_FALSE(Sign(bad, kData, 0).ok());
  }
}

}  // namespace
}  // namespace vault::ssh
