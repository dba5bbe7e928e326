#include "internal/server/store/credentials.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/base/encoding.h"

namespace server {
namespace {

// Known answers, as the stores of every existing database hold them: an
// account registered with 32 bytes of "a" as its auth key has exactly this
// hash, and a database whose decoy secret is 32 bytes of "k" has always
// answered prelogin for me@example.com with this salt. A change here locks
// every account out, or tells decoys from accounts across an upgrade.
TEST(Credentials, HashesAndSaltsNeverChange) {
  struct Case {
    std::string credential;
    const char* want;
  };
  for (const Case& c : {
           Case{std::string(32, 'a'),
                "3ba3f5f43b92602683c19aee62a20342b084dd5971ddd33808d81a328879a5"
                "47"},
           Case{"abc",
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015"
                "ad"},
           Case{"",
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
                "55"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(vault::HexEncode(CredentialHash(c.credential)), c.want);
  }
  EXPECT_EQ(vault::HexEncode(DecoySalt(std::string(32, 'k'), "me@example.com")),
            "b982bbc1f53055b0f7f8903ccad0a499");
  // RFC 4231 test case 1, cut to the salt's size.
  EXPECT_EQ(vault::HexEncode(DecoySalt(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b");
}

TEST(Credentials, FreshTokensAndCodes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string token = NewToken();
    EXPECT_EQ(token.size(), 43u);  // 32 bytes, unpadded
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "abcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    const std::string code = NewInviteCode();
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos)
        << code;
    seen.insert(token);
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
}  // namespace server
