#include "internal/ssh/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/ssh/key_file_internal.h"
#include "internal/ssh/test_support.h"
#include "internal/vault/testutil.h"

namespace vault::ssh {
namespace {

using testing::Fixture;
using testing::FixtureKey;
using testing::kFixturePassphrase;

// A passphrase source that counts its calls.
struct asker {
  std::string answer;
  int* calls;
  Result<SecretBytes> operator()() const {
    ++*calls;
    return SecretBytes(answer);
  }
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The type and Base64 fields of a .pub line, without its comment.
std::string withoutComment(const std::string& line) {
  return line.substr(0, line.find(' ', line.find(' ') + 1));
}

// Every kind of file ssh-keygen writes, plain and protected. A protected
// file must give exactly the private key of the plain one it was made from:
// that is what shows bcrypt_pbkdf and the ciphers to be right.
TEST(ReadPrivateKeyFile, OpensWhatSshKeygenWrites) {
  struct Case {
    const char* file;
    const char* plain;  // the unprotected file of the same key
    const char* pub;
    bool asks;
    bool hasComment;
  };
  for (const Case& c : {
           Case{"ed25519.key", "ed25519.key", "ed25519.pub", false, true},
           Case{"ed25519-ctr.key", "ed25519.key", "ed25519.pub", true, true},
           Case{"ed25519-gcm.key", "ed25519.key", "ed25519.pub", true, true},
           Case{"ecdsa.key", "ecdsa.key", "ecdsa.pub", false, true},
           Case{"ecdsa-ctr.key", "ecdsa.key", "ecdsa.pub", true, true},
           Case{"rsa.key", "rsa.key", "rsa.pub", false, true},
           Case{"rsa-ctr.key", "rsa.key", "rsa.pub", true, true},
           Case{"rsa.pem", "rsa.key", "rsa.pub", false, false},
           Case{"rsa-enc.pem", "rsa.key", "rsa.pub", true, false},
           Case{"ecdsa.pem", "ecdsa.key", "ecdsa.pub", false, false},
           Case{"ecdsa.p8", "ecdsa.key", "ecdsa.pub", true, false},
       }) {
    SCOPED_TRACE(c.file);
    int calls = 0;
    Result<KeyPair> key = ReadPrivateKeyFile(
        Fixture(c.file), asker{std::string(kFixturePassphrase), &calls});
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(calls, c.asks ? 1 : 0);
    const std::string pub = trimmed(Fixture(c.pub));
    if (c.hasComment) {
      EXPECT_EQ(AuthorizedKeysLine(key->Public, key->Comment), pub);
    } else {
      EXPECT_EQ(key->Comment, "");
      EXPECT_EQ(AuthorizedKeysLine(key->Public, ""), withoutComment(pub));
    }
    // Compared without printing: private keys stay out of test output.
    EXPECT_TRUE(key->Private.Reveal() == FixtureKey(c.plain).Private.Reveal());
  }
}

TEST(ReadPrivateKeyFile, OpensAnEd25519Pkcs8Key) {
  const KeyPair key = FixtureKey("ed25519.p8");
  // The raw public key, as openssl pkey -pubout gives it.
  EXPECT_EQ(HexEncode(key.Public.Blob.substr(key.Public.Blob.size() - 32)),
            "bcad4709d869ae349b04e46d8258de4b44f30f7618e43ad61e2056ec2406b95b");
}

TEST(ReadPrivateKeyFile, OneErrorForAWrongPassphrase) {
  for (const char* file : {"ed25519-ctr.key", "ed25519-gcm.key", "rsa-ctr.key",
                           "rsa-enc.pem", "ecdsa.p8"}) {
    for (const char* pass : {"correct horsf", ""}) {
      SCOPED_TRACE(std::string(file) + " with \"" + pass + "\"");
      int calls = 0;
      Result<KeyPair> key =
          ReadPrivateKeyFile(Fixture(file), asker{pass, &calls});
      ASSERT_FALSE(key.ok());
      EXPECT_TRUE(Is(key.error(), kWrongPassphrase)) << key.error().message();
    }
  }
}

TEST(ReadPrivateKeyFile, PassesOnTheAskersError) {
  const Error gaveUp = Error::Sentinel("no passphrase given");
  for (const char* file : {"ed25519-ctr.key", "rsa-enc.pem", "ecdsa.p8"}) {
    SCOPED_TRACE(file);
    Result<KeyPair> key = ReadPrivateKeyFile(
        Fixture(file), [&]() -> Result<SecretBytes> { return gaveUp; });
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(Is(key.error(), gaveUp)) << key.error().message();
  }
}

// The binary form of a fixture, to change before it is read.
std::string binaryOf(const std::string& text) {
  const size_t from = text.find('\n') + 1;
  const size_t to = text.find("-----END");
  Result<std::string> bytes = Base64Decode(text.substr(from, to - from));
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : "";
}

Result<KeyPair> readBinary(const std::string& binary, int* calls) {
  Result<openedKeyFile> file = openKeyFile(binary);
  if (!file.ok()) return file.error();
  return readOpenedKeyFile(*file,
                           asker{std::string(kFixturePassphrase), calls});
}

TEST(ReadPrivateKeyFile, RefusesDamagedAndUnsupportedFiles) {
  const std::string plain = binaryOf(Fixture("ed25519.key"));
  const std::string ctr = binaryOf(Fixture("ed25519-ctr.key"));
  // Offsets in these files: in the protected one, the cipher's key size
  // and the bcrypt rounds; in the plain one, the first check word (the
  // public key ends just before the private list's length).
  const size_t keySizeAt = 15 + 4 + 3;
  const size_t roundsAt = 15 + 4 + 10 + 4 + 6 + 4 + 4 + 16;
  const size_t checkAt = 0x62;
  ASSERT_EQ(ctr.substr(keySizeAt, 3), "256");
  ASSERT_EQ(ctr.substr(roundsAt, 4), std::string("\0\0\0\x10", 4));
  ASSERT_EQ(plain.substr(plain.size() - 2), "\x05\x06");
  struct Case {
    const char* name;
    std::string binary;
    bool unsupported;
  };
  auto changed = [](std::string s, size_t at, char c) {
    return s.replace(at, 1, 1, c);
  };
  const Case cases[] = {
      {"truncated", plain.substr(0, plain.size() - 1), false},
      {"trailing byte", plain + "x", false},
      {"other magic", changed(plain, 3, 'X'), false},
      {"a cipher not taken",
       changed(changed(changed(ctr, keySizeAt, '1'), keySizeAt + 1, '2'),
               keySizeAt + 2, '8'),
       true},
      {"changed public key", changed(plain, checkAt - 8, 'x'), false},
      {"unequal check words", changed(plain, checkAt, 'x'), false},
      {"wrong padding", changed(plain, plain.size() - 1, '\x09'), false},
      {"too many rounds",
       changed(changed(ctr, roundsAt, '\x01'), roundsAt + 3, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Result<KeyPair> key = readBinary(c.binary, &calls);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(Is(key.error(), kUnsupportedKey), c.unsupported)
        << key.error().message();
    EXPECT_FALSE(Is(key.error(), kWrongPassphrase)) << key.error().message();
    EXPECT_EQ(calls, 0);  // nothing that cannot open is worth a passphrase
  }
  int calls = 0;
  ASSERT_TRUE(readBinary(plain, &calls).ok());
}

TEST(ReadPrivateKeyFile, RefusesTextsThatAreNoKeyItTakes) {
  struct Case {
    const char* name;
    std::string text;
    bool unsupported;
  };
  const Case cases[] = {
      {"P-384 key", Fixture("ecdsa384.key"), true},
      {"public key", Fixture("ed25519.pub"), false},
      {"empty", "", false},
      {"certificate",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", true},
      {"no end line", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n", false},
      {"bad Base64",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3B!bg==\n"
       "-----END OPENSSH PRIVATE KEY-----\n",
       false},
      {"bad PEM",
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"
       "-----END RSA PRIVATE KEY-----\n",
       false},
      {"too long", std::string(kMaxKeyFileSize + 1, '\n'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Result<KeyPair> key = ReadPrivateKeyFile(c.text, asker{"x", &calls});
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(Is(key.error(), kUnsupportedKey), c.unsupported)
        << key.error().message();
    EXPECT_EQ(calls, 0);
  }
}

// The kept form of each type reads back the same, and ssh-keygen reads it
// as the same key.
TEST(EncodeKeyPair, RoundTripsAndSshKeygenReadsIt) {
  const vault::testing::TempDir dir;
  KeyPair keys[] = {GenerateEd25519("made here"), FixtureKey("ecdsa.pem"),
                    FixtureKey("rsa.key")};
  keys[1].Comment = "given a comment";
  for (const KeyPair& key : keys) {
    SCOPED_TRACE(key.Comment);
    const SecretBytes text = EncodeKeyPair(key);
    Result<KeyPair> back = DecodeKeyPair(text.Reveal());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Public.Blob, key.Public.Blob);
    EXPECT_EQ(back->Comment, key.Comment);
    EXPECT_TRUE(back->Private.Reveal() == key.Private.Reveal());

    const std::string file = dir.file("id");
    vault::testing::WriteFile(file, std::string(text.Reveal()));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const testing::RunResult r = testing::RunTool(
        {"ssh-keygen", "-y", "-f", file}, testing::ToolEnv(dir.path()));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(trimmed(r.out), AuthorizedKeysLine(key.Public, key.Comment));
  }
}

TEST(DecodeKeyPair, RefusesProtectedFiles) {
  Result<KeyPair> key = DecodeKeyPair(Fixture("ed25519-ctr.key"));
  EXPECT_FALSE(key.ok());
}

}  // namespace
}  // namespace vault::ssh
