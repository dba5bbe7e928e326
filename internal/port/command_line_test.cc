/*
 * Checks the Windows quoting and environment block as plain data, without starting a program.
 * Command lines are compared as text. Environment entries pass through blockOf and come back
 * through unitsOf as UTF-16, so expectations cover order, duplicates and terminators together.
 */
#include "internal/port/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vault {
namespace {

// What the C runtime reads back is the argument itself; the quoted forms
// are the ones its documented rules give.
TEST(QuoteWindowsArgument, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"plain", "plain"},
           Case{"", "\"\""},
           Case{"two words", "\"two words\""},
           Case{"tab\there", "\"tab\there\""},
           Case{"say \"hi\"", "\"say \\\"hi\\\"\""},
           Case{"C:\\dir\\file", "C:\\dir\\file"},
           Case{"C:\\my dir\\", "\"C:\\my dir\\\\\""},
           Case{"a\\ b", "\"a\\ b\""},
           Case{"a\\\"b", "\"a\\\\\\\"b\""},
           Case{"\\\\\"", "\"\\\\\\\\\\\"\""},
           Case{"end\\", "end\\"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteWindowsArgument(c.in), c.want);
  }
}

TEST(WindowsCommandLine, QuotesTheProgramByItsOwnRule) {
  EXPECT_EQ(WindowsCommandLine({"C:\\Program Files\\x\\x.exe", "a b", "c"}),
            "\"C:\\Program Files\\x\\x.exe\" \"a b\" c");
  // Backslashes in the program's name stand for themselves.
  EXPECT_EQ(WindowsCommandLine({"C:\\bin\\", "x"}), "C:\\bin\\ x");
  EXPECT_EQ(WindowsCommandLine({"ks.exe"}), "ks.exe");
}

// Joins byte pairs low byte first, keeping the 0 units.
std::u16string unitsOf(const SecretBytes& block) {
  std::u16string out;
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    out.push_back(
        static_cast<char16_t>(block.data()[i] | block.data()[i + 1] << 8));
  }
  return out;
}

SecretBytes blockOf(const std::vector<std::string>& entries) {
  std::vector<SecretBytes> e;
  for (const std::string& s : entries) e.emplace_back(std::string_view(s));
  return WindowsEnvironmentBlock(e);
}

TEST(WindowsEnvironmentBlock, SortsByNameInAnyCaseAndKeepsTheLaterOfTwo) {
  const SecretBytes block = blockOf(
      {"b=2", "PATH=C:\\old", "A=1", "=C:=C:\\dir", "Path=C:\\new", "a_=3"});
  // The length 37 is explicit because the literal holds 0 units, at which a plain conversion would
  // stop.
  EXPECT_EQ(
      unitsOf(block),
      std::u16string(u"=C:=C:\\dir\0A=1\0a_=3\0b=2\0Path=C:\\new\0\0", 37));
}

TEST(WindowsEnvironmentBlock, EncodesUtf16AndEndsEvenWhenEmpty) {
  // Seven units: N, =, one for U+00E9, a surrogate pair for U+1F511, two zeros.
  EXPECT_EQ(unitsOf(blockOf({"N=\xc3\xa9\xf0\x9f\x94\x91"})),
            std::u16string(u"N=\u00e9\U0001F511\0\0", 7));
  EXPECT_EQ(unitsOf(blockOf({})), std::u16string(2, u'\0'));
}

}  // namespace
}  // namespace vault
