#include "internal/ssh/bcrypt_pbkdf.h"

#include <gtest/gtest.h>

#include <string>

namespace vault::ssh {
namespace {

// Its known answers come from ssh-keygen's protected key files, which
// key_file_test.cc opens (a 48-byte output for aes256-ctr, 44 for GCM).

TEST(BcryptPbkdf, RefusesWhatItCannotDerive) {
  struct Case {
    const char* name;
    std::string salt;
    uint32_t rounds;
    size_t length;
  };
  for (const Case& c : {
           Case{"no rounds", "salt", 0, 32},
           Case{"too many rounds", "salt", kMaxBcryptRounds + 1, 32},
           Case{"no salt", "", 16, 32},
           Case{"no output", "salt", 16, 0},
           Case{"too much output", "salt", 1, kMaxBcryptOutput + 1},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(BcryptPbkdf("pw", c.salt, c.rounds, c.length).ok());
  }
  Result<SecretBytes> longest = BcryptPbkdf("pw", "salt", 1, kMaxBcryptOutput);
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->size(), kMaxBcryptOutput);
}

}  // namespace
}  // namespace vault::ssh
