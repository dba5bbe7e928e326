#include "internal/base/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vault {
namespace {

TEST(Wipe, ZeroesTheBuffer) {
  std::string s = "not yet wiped";
  Wipe(s.data(), s.size());
  EXPECT_EQ(s, std::string(13, '\0'));
}

TEST(SecretString, GrowsKeepingItsText) {
  SecretString s;
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    s.push_back(c);
    want.push_back(c);
    s.append("-");
    want.append("-");
  }
  EXPECT_EQ(s.Reveal(), want);
  // The bytes stay NUL-terminated, for C interfaces.
  EXPECT_EQ(s.Reveal().data()[s.size()], '\0');
}

TEST(SecretString, ReservedRoomIsNeverReallocated) {
  SecretString s = SecretString::WithCapacity(64);
  const char* buffer = s.data();
  for (int i = 0; i < 64; ++i) s.push_back('x');
  EXPECT_EQ(s.data(), buffer);
  EXPECT_EQ(s.size(), 64u);
}

TEST(SecretString, MovesStealTheBuffer) {
  SecretString a("correct horse");
  const char* buffer = a.data();
  SecretString b(std::move(a));
  EXPECT_EQ(b.data(), buffer);
  EXPECT_EQ(b, "correct horse");
  EXPECT_TRUE(a.empty());  // NOLINT: the moved-from state is the point
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(a.data(), nullptr);

  SecretString c("old");
  c = std::move(b);
  EXPECT_EQ(c.data(), buffer);
  EXPECT_EQ(b.data(), nullptr);  // NOLINT
}

TEST(SecretString, ClearAndShrinkWipeInPlace) {
  SecretString s("secret!");
  char* p = s.data();
  s.pop_back();
  EXPECT_EQ(p[6], '\0');
  s.resize(3);
  EXPECT_EQ(std::string(p, 7), std::string("sec\0\0\0\0", 7));
  s.clear();
  EXPECT_EQ(std::string(p, 7), std::string(7, '\0'));
  EXPECT_EQ(s.data(), p);  // the buffer is kept for what comes next
}

TEST(SecretString, AppendsAndAssignsPartsOfItself) {
  SecretString s("abc");
  s.append(s.Reveal());  // grows, freeing what it appends
  EXPECT_EQ(s, "abcabc");
  s.assign(s.Reveal().substr(2, 3));
  EXPECT_EQ(s, "cab");
}

TEST(SecretString, CloneIsAnIndependentCopy) {
  SecretString a("pin 1234");
  SecretString b = a.Clone();
  EXPECT_NE(a.data(), b.data());
  b.append("5");
  EXPECT_EQ(a, "pin 1234");
  EXPECT_EQ(b, "pin 12345");
}

TEST(SecretString, Compares) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Case& c :
       {Case{"", "", true}, Case{"pw", "pw", true}, Case{"pw", "pW", false},
        Case{"pw", "pw2", false}, Case{"", "x", false}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SecretString(c.a) == SecretString(c.b), c.equal);
    EXPECT_EQ(SecretString(c.a) == std::string_view(c.b), c.equal);
  }
}

TEST(SecretString, PrintsOnlyItsLength) {
  EXPECT_EQ(testing::PrintToString(SecretString("hunter2")),
            "SecretString(7 bytes)");
}

}  // namespace
}  // namespace vault
