#include "internal/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/crypto/crypto_internal.h"
#include "internal/base/encoding.h"

namespace vault {
namespace {

int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Lowercase hex of even length to bytes; only for the literals below.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

std::string range(int from, int to) {  // bytes from..to-1
  std::string out;
  for (int b = from; b < to; ++b) out += static_cast<char>(b);
  return out;
}

// ---- Argon2id ----

// RFC 9106 section 5.3: Argon2id, version 0x13, 32 KiB, 3 passes, 4 lanes,
// with a secret value and associated data. It runs through the configured
// path (own memory mapping, at most one thread per CPU), so this also shows
// that the thread count does not leak into the hash.
TEST(Argon2id, MatchesRfc9106Vector) {
  Result<SecretBytes> tag =
      argon2idFull(std::string(32, '\x01'), std::string(16, '\x02'),
                   std::string(8, '\x03'), std::string(12, '\x04'), 3, 32, 4);
  ASSERT_TRUE(tag.ok()) << tag.error().message();
  EXPECT_EQ(HexEncode(tag->Reveal()),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The reference implementation's Argon2id vector without secret or
// associated data ("password", "somesalt", 2 passes, 256 KiB, 1 lane).
TEST(Argon2id, MatchesReferenceVectorWithoutSecret) {
  Result<SecretBytes> key = Argon2id("password", "somesalt", 2, 256, 1);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(HexEncode(key->Reveal()),
            "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe");
}

TEST(Argon2id, LanesChangeTheKey) {
  Result<SecretBytes> one = Argon2id("pw", "saltsaltsaltsalt", 1, 64, 1);
  Result<SecretBytes> two = Argon2id("pw", "saltsaltsaltsalt", 1, 64, 2);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(one->size(), kKeySize);
  EXPECT_NE(one->Reveal(), two->Reveal());
}

TEST(Argon2id, AcceptsEmptyPasswordAndLeastMemory) {
  Result<SecretBytes> key = Argon2id("", "saltsaltsaltsalt", 1, 16, 2);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->size(), kKeySize);
}

TEST(Argon2id, RefusesUnusableParameters) {
  struct Case {
    uint32_t time, memKiB, lanes;
    const char* salt;
    const char* want;
  };
  const char* salt = "saltsaltsaltsalt";
  for (const Case& c : {
           Case{0, 64, 1, salt,
                "unusable key-derivation parameters (time 0, memory 64 KiB, "
                "lanes 1)"},
           Case{1, 64, 0, salt,
                "unusable key-derivation parameters (time 1, memory 64 KiB, "
                "lanes 0)"},
           Case{1, 31, 4, salt,
                "unusable key-derivation parameters (time 1, memory 31 KiB, "
                "lanes 4)"},
           Case{1, 0, 1, salt,
                "unusable key-derivation parameters (time 1, memory 0 KiB, "
                "lanes 1)"},
           Case{1, 0xFFFFFFFF, 0x1000000, salt,
                "unusable key-derivation parameters (time 1, memory "
                "4294967295 KiB, lanes 16777216)"},
           Case{1, 64, 1, "short", "argon2id: Salt is too short"},
           Case{1, 64, 1, "", "argon2id: Salt is too short"},
       }) {
    SCOPED_TRACE(c.want);
    Result<SecretBytes> key = Argon2id("pw", c.salt, c.time, c.memKiB, c.lanes);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), c.want);
  }
}

// ---- HKDF ----

TEST(Hkdf, MatchesRfc5869Vectors) {
  const std::string ikm(22, '\x0b');
  // Test case 1: salt and info.
  EXPECT_EQ(HexEncode(HkdfRaw(range(0x00, 0x0d), ikm, range(0xf0, 0xfa), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
            "34007208d5b887185865");
  // Test case 2: 80-byte inputs (a salt longer than HMAC's block), 82 bytes
  // out over three blocks.
  EXPECT_EQ(HexEncode(HkdfRaw(range(0x60, 0xb0), range(0x00, 0x50),
                              range(0xb0, 0x100), 82)),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
            "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
            "cc30c58179ec3e87c14c01d5c1f3434f1d87");
  // Test case 3: empty salt and empty info.
  EXPECT_EQ(HexEncode(HkdfRaw("", ikm, "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
  // An explicit salt of 32 zero bytes is what an empty salt means.
  EXPECT_EQ(HkdfRaw(std::string(32, '\0'), ikm, "", 42),
            HkdfRaw("", ikm, "", 42));
}

TEST(Hkdf, IsHkdfRawWithEmptySalt) {
  const std::string secret = range(0, 32);
  SecretBytes key = Hkdf(secret, kEncKeyLabel);
  // Computed independently with Python's hmac and hashlib.
  EXPECT_EQ(HexEncode(key.Reveal()),
            "a466e82607eed8bef37661b16315810d5530d6897c5563e29e59472b01d1d642");
  EXPECT_EQ(key.Reveal(), HkdfRaw("", secret, kEncKeyLabel, 32));
  EXPECT_NE(key.Reveal(), Hkdf(secret, kAuthKeyLabel).Reveal());
}

TEST(Hkdf, GivesTheLongestOutput) {
  // 255 blocks, the last one under counter 255; its tail computed
  // independently with Python's hmac and hashlib.
  const std::string out = HkdfRaw("", "k", "i", 255 * 32);
  ASSERT_EQ(out.size(), 8160u);
  EXPECT_EQ(HexEncode(out.substr(8160 - 16)),
            "e6f73cff68851a74fcda192583a8badb");
}

TEST(Hkdf, AcceptsEmptySecret) {
  // Computed independently with Python's hmac and hashlib.
  EXPECT_EQ(HexEncode(HkdfRaw("", "", "", 32)),
            "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18");
}

// ---- Hashes ----

// BLAKE2b-256 with no key, as the reference implementation gives it.
TEST(Blake2b256, MatchesKnownAnswers) {
  EXPECT_EQ(HexEncode(Blake2b256("")),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(HexEncode(Blake2b256("abc")),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// ---- Sealing ----

const std::string kAeadKey = range(0x80, 0xa0);
const std::string kAeadNonce = range(0x40, 0x58);

// draft-irtf-cfrg-xchacha, appendix A.3.1 (checked independently with a
// Python HChaCha20 in front of OpenSSL's ChaCha20-Poly1305).
TEST(Seal, MatchesXChaChaDraftVector) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one "
      "tip for the future, sunscreen would be it.";
  const std::string ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string blob = SealNonce(kAeadKey, kAeadNonce, plaintext, ad);
  ASSERT_EQ(blob.size(), kNonceSize + plaintext.size() + kTagSize);
  EXPECT_EQ(blob.substr(0, kNonceSize), kAeadNonce);
  EXPECT_EQ(HexEncode(blob.substr(kNonceSize)),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
            "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
            "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  Result<SecretString> opened = OpenSealed(kAeadKey, blob, ad);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, plaintext);
}

TEST(Seal, EmptyPlaintextRoundTrips) {
  const std::string blob = SealNonce(kAeadKey, kAeadNonce, "", "ad");
  EXPECT_EQ(blob.size(), kNonceSize + kTagSize);
  Result<SecretString> opened = OpenSealed(kAeadKey, blob, "ad");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "");
}

TEST(Seal, FreshNoncesGiveDifferentBlobs) {
  const std::string a =
      SealNonce(kAeadKey, RandomBytes(kNonceSize), "same", "ad");
  const std::string b =
      SealNonce(kAeadKey, RandomBytes(kNonceSize), "same", "ad");
  EXPECT_NE(a, b);
  for (const std::string& blob : {a, b}) {
    Result<SecretString> opened = OpenSealed(kAeadKey, blob, "ad");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, "same");
  }
}

TEST(Open, RejectsAnyChangedByte) {
  const std::string blob =
      SealNonce(kAeadKey, kAeadNonce, "secret entry", "ks1|x|1");
  for (size_t i = 0; i < blob.size(); ++i) {
    for (unsigned char flip : {0x01, 0x80}) {
      SCOPED_TRACE(i);
      std::string bad = blob;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      Result<SecretString> opened = OpenSealed(kAeadKey, bad, "ks1|x|1");
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(Is(opened.error(), kDecryptionFailed));
    }
  }
}

TEST(Open, RejectsShortBlobs) {
  const std::string blob = SealNonce(kAeadKey, kAeadNonce, "", "");
  for (size_t n : {0, 1, 23, 24, 39}) {
    SCOPED_TRACE(n);
    Result<SecretString> opened = OpenSealed(kAeadKey, blob.substr(0, n), "");
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(Is(opened.error(), kDecryptionFailed));
    EXPECT_EQ(opened.error().message(),
              "decryption failed (wrong master password or corrupt data)");
  }
}

TEST(Open, RejectsOtherAssociatedDataOrKey) {
  const std::string blob = SealNonce(kAeadKey, kAeadNonce, "pw", "ks1|abc|1");
  for (const char* ad : {"ks1|abc|2", "ks1|abd|1", "", "ks1|abc|1 "}) {
    SCOPED_TRACE(ad);
    Result<SecretString> opened = OpenSealed(kAeadKey, blob, ad);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(Is(opened.error(), kDecryptionFailed));
  }
  Result<SecretString> opened =
      OpenSealed(std::string(32, 'k'), blob, "ks1|abc|1");
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(Is(opened.error(), kDecryptionFailed));
}

TEST(Open, WrongKeyLengthIsNotDecryptionFailure) {
  const std::string blob = SealNonce(kAeadKey, kAeadNonce, "pw", "ad");
  for (size_t n : {0, 16, 31, 33, 64}) {
    SCOPED_TRACE(n);
    // Even a blob too short to open reports the key first.
    for (const std::string& b : {blob, std::string()}) {
      Result<SecretString> opened = OpenSealed(std::string(n, 'k'), b, "ad");
      ASSERT_FALSE(opened.ok());
      EXPECT_FALSE(Is(opened.error(), kDecryptionFailed));
      EXPECT_EQ(opened.error().message(), "chacha20poly1305: bad key length");
    }
  }
}

// A wrong key or nonce length is a caller's bug; it must stop the process
// rather than read past the buffers.
TEST(SealDeathTest, WrongLengthsStopTheProcess) {
  EXPECT_DEATH(SealNonce(std::string(31, 'k'), kAeadNonce, "p", ""),
               "key is not 32 bytes");
  EXPECT_DEATH(SealNonce(kAeadKey, std::string(12, 'n'), "p", ""),
               "nonce is not 24 bytes");
}

// ---- Hashes and HMAC ----

// FIPS 180-2 appendix B.
TEST(Sha256, MatchesFips180Vectors) {
  struct Case {
    std::string in;
    const char* want;
  };
  for (const Case& c : {
           Case{"",
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
                "55"},
           Case{"abc",
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015"
                "ad"},
           Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06"
                "c1"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.want);
  }
}

// RFC 4231 (SHA-256, SHA-512) and RFC 2202 (SHA-1): a short key, a short
// key with a longer message, and a key longer than the hash's block, which
// HMAC hashes first.
TEST(Hmac, MatchesRfcVectors) {
  const std::string longKey(131, '\xaa');
  const std::string longKeyText =
      "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    HashAlg alg;
    std::string key;
    std::string message;
    const char* want;
  };
  for (const Case& c : {
           Case{HashAlg::kSha256, std::string(20, '\x0b'), "Hi There",
                "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cf"
                "f7"},
           Case{HashAlg::kSha256, "Jefe", "what do ya want for nothing?",
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec38"
                "43"},
           Case{HashAlg::kSha256, longKey, longKeyText,
                "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f"
                "54"},
           Case{HashAlg::kSha512, std::string(20, '\x0b'), "Hi There",
                "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17c"
                "de"
                "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a1268"
                "54"},
           Case{HashAlg::kSha1, std::string(20, '\x0b'), "Hi There",
                "b617318655057264e28bc0b6fb378c8ef146be00"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HexEncode(Hmac(c.alg, c.key, c.message)), c.want);
  }
}

TEST(ConstantTimeEqual, SameLengthAndBytes) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  for (const Case& c :
       {Case{"", "", true}, Case{"key", "key", true}, Case{"key", "kez", false},
        Case{"key", "Key", false}, Case{"key", "keys", false},
        Case{"", "k", false}, Case{std::string("k\0", 2), "k", false}}) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want);
  }
}

// ---- SHA-512 ----

TEST(Sha512, MatchesFips180Vectors) {
  EXPECT_EQ(HexEncode(Sha512("abc").Reveal()),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(HexEncode(Sha512("").Reveal()),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

// ---- Ed25519 ----

// RFC 8032 section 7.1, tests 1 and 2: the key pair of each seed and the
// signature of its message.
TEST(Ed25519, MatchesRfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc4"
       "4449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a"
       "0ee172f3daa62325af021a68f707511a",
       "",
       "e5564300c360ac729086e2cc806e828a"
       "84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46b"
       "d25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f"
       "5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc"
       "9c982ccf2ec4968cc0cd55f12af4660c",
       "72",
       "92a009a9f0d4cab8720e820b5f642540"
       "a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c"
       "387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publicKey);
    const Ed25519KeyPair kp = Ed25519FromSeed(unhex(c.seed));
    EXPECT_EQ(HexEncode(kp.publicKey), c.publicKey);
    EXPECT_EQ(kp.secretKey.Reveal(), unhex(c.seed) + kp.publicKey);
    const std::string sig =
        Ed25519Sign(kp.secretKey.Reveal(), unhex(c.message));
    EXPECT_EQ(HexEncode(sig), c.signature);
    EXPECT_TRUE(Ed25519Verify(kp.publicKey, unhex(c.message), sig));
  }
}

TEST(Ed25519, VerifyRefusesChangedInputs) {
  const Ed25519KeyPair kp = GenerateEd25519();
  const Ed25519KeyPair other = GenerateEd25519();
  const std::string sig = Ed25519Sign(kp.secretKey.Reveal(), "message");
  ASSERT_TRUE(Ed25519Verify(kp.publicKey, "message", sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(kp.publicKey, "message", flipped));
  EXPECT_FALSE(Ed25519Verify(kp.publicKey, "massage", sig));
  EXPECT_FALSE(Ed25519Verify(other.publicKey, "message", sig));
  EXPECT_FALSE(Ed25519Verify(kp.publicKey, "message", sig.substr(1)));
  EXPECT_FALSE(Ed25519Verify(kp.publicKey.substr(1), "message", sig));
}

// ---- Random source ----

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(kSaltSize).size(), kSaltSize);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(Random, UniformStaysBelowBoundAndCoversIt) {
  EXPECT_EQ(RandomUniform(1), 0u);
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t v = RandomUniform(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);  // a miss has odds below 1e-90
}

}  // namespace
}  // namespace vault
