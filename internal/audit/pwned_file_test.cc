#include "internal/audit/pwned_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/audit/breach_list.h"
#include "internal/vault/testutil.h"

namespace vault {
namespace {

// Hash number i of a sorted list: evenly spread, so a gap lies between any
// two.
std::string hashAt(int i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%08X%032X", i * 40000 + 7, 0);
  return buf;
}

TEST(PasswordSha1, KnownAnswers) {
  EXPECT_EQ(PasswordSha1("password"),
            "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8");
  EXPECT_EQ(PasswordSha1(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(PwnedFile, FindsEveryLineAndNothingBetween) {
  struct Case {
    const char* name;
    const char* lineEnd;
    bool lower;
    bool finalLineEnd;
  };
  for (const Case& c : {Case{"CR LF as published", "\r\n", false, true},
                        Case{"LF, lower case", "\n", true, true},
                        Case{"no final line end", "\r\n", false, false}}) {
    SCOPED_TRACE(c.name);
    // Enough lines that the search narrows before it scans.
    constexpr int kLines = 3000;
    std::string text;
    for (int i = 0; i < kLines; ++i) {
      std::string h = hashAt(i);
      if (c.lower) {
        for (char& ch : h) ch = static_cast<char>(std::tolower(ch));
      }
      text += h + ":" + std::to_string(i + 1);
      if (i + 1 < kLines || c.finalLineEnd) text += c.lineEnd;
    }
    testing::TempDir dir;
    testing::WriteFile(dir.file("pwned.txt"), text);
    Result<PwnedFile> f = PwnedFile::Open(dir.file("pwned.txt"));
    ASSERT_TRUE(f.ok()) << f.error().message();
    for (int i = 0; i < kLines; ++i) {
      Result<int64_t> seen = f->timesSeen(hashAt(i));
      ASSERT_TRUE(seen.ok()) << seen.error().message();
      ASSERT_EQ(*seen, i + 1) << hashAt(i);
      // Just after it, before the next one.
      std::string between = hashAt(i);
      between[39] = '1';
      Result<int64_t> none = f->timesSeen(between);
      ASSERT_TRUE(none.ok());
      ASSERT_EQ(*none, 0) << between;
    }
    EXPECT_EQ(*f->timesSeen(std::string(40, '0')), 0);
    EXPECT_EQ(*f->timesSeen(std::string(40, 'F')), 0);
    EXPECT_EQ(*f->timesSeen(std::string(40, 'f')), 0);
  }
}

TEST(PwnedFile, Errors) {
  testing::TempDir dir;
  // NTLM hashes are 32 digits: such a list is refused, not misread.
  std::string ntlm;
  for (int i = 0; i < 2000; ++i) ntlm += hashAt(i).substr(0, 32) + ":1\r\n";
  testing::WriteFile(dir.file("ntlm.txt"), ntlm);
  Result<PwnedFile> f = PwnedFile::Open(dir.file("ntlm.txt"));
  ASSERT_TRUE(f.ok());
  Result<int64_t> seen = f->timesSeen(PasswordSha1("password"));
  ASSERT_FALSE(seen.ok());
  EXPECT_TRUE(
      seen.error().message().starts_with(dir.file("ntlm.txt") + ": byte "))
      << seen.error().message();
  EXPECT_TRUE(seen.error().message().ends_with(": not a line of SHA-1:count"));

  testing::WriteFile(dir.file("empty.txt"), "");
  Result<PwnedFile> empty = PwnedFile::Open(dir.file("empty.txt"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty->timesSeen(PasswordSha1("password")), 0);
  EXPECT_EQ(empty->timesSeen("5BAA6").error().message(),
            "not a SHA-1 in hex: \"5BAA6\"");

  Result<PwnedFile> missing = PwnedFile::Open(dir.file("none.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("none.txt") + ": no such file or directory");
}

}  // namespace
}  // namespace vault
