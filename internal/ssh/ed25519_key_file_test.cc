// The key files every build reads, Windows's without OpenSSL included:
// Ed25519 keys as ssh-keygen writes them, plain and protected with either
// of its ciphers. The other kinds, which need OpenSSL, are refused there
// with a reason.
#include <gtest/gtest.h>

#include <string>

#include "internal/port/disk_file.h"
#include "internal/port/platform.h"
#include "internal/ssh/key_file.h"

namespace vault::ssh {
namespace {

std::string fixture(const std::string& name) {
  Result<FileContent> f = ReadWhole(std::string(KS_SSH_TESTDATA) + "/" + name);
  EXPECT_TRUE(f.ok()) << name;
  return f.ok() ? std::string(f->bytes.view()) : std::string();
}

PassphraseSource answering(std::string answer) {
  return [answer] { return Result<SecretBytes>(SecretBytes(answer)); };
}

TEST(Ed25519KeyFile, PlainAndProtectedFilesGiveTheSameKey) {
  std::string pub = fixture("ed25519.pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  Result<KeyPair> plain =
      ReadPrivateKeyFile(fixture("ed25519.key"), answering(""));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(AuthorizedKeysLine(plain->Public, plain->Comment), pub);
  for (const char* file : {"ed25519-ctr.key", "ed25519-gcm.key"}) {
    SCOPED_TRACE(file);
    Result<KeyPair> key =
        ReadPrivateKeyFile(fixture(file), answering("correct horse"));
    ASSERT_TRUE(key.ok()) << key.error().message();
    // Compared without printing: private keys stay out of test output.
    EXPECT_TRUE(key->Private.Reveal() == plain->Private.Reveal());
    Result<KeyPair> wrong =
        ReadPrivateKeyFile(fixture(file), answering("correct horsf"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(Is(wrong.error(), kWrongPassphrase)) << wrong.error().message();
  }
}

TEST(Ed25519KeyFile, OtherKindsNeedOpenSslWhichWindowsLacks) {
  if (!kIsWindows) GTEST_SKIP() << "this build reads them (key_file_test)";
  struct Case {
    const char* file;
    const char* want;
  };
  for (const Case& c : {
           Case{"rsa.key",
                "unsupported SSH key type: RSA keys are not "
                "available on Windows"},
           Case{"ecdsa-ctr.key",
                "unsupported SSH key type: ECDSA keys are "
                "not available on Windows"},
           Case{"rsa.pem",
                "unsupported SSH key type: PEM key files are not "
                "available on Windows"},
       }) {
    SCOPED_TRACE(c.file);
    Result<KeyPair> key =
        ReadPrivateKeyFile(fixture(c.file), answering("correct horse"));
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(Is(key.error(), kUnsupportedKey));
    EXPECT_EQ(key.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vault::ssh
