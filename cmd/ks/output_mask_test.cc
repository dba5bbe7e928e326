/*
 * Checks that OutputMask gives the same result however a stream is cut, and that it holds back no
 * more than it must. The table of cases goes through expectMasked, which joins the output of all
 * calls, while the second test looks at each call's output by itself.
 */
#include "cmd/ks/output_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks {
namespace {

std::vector<vault::SecretString> secrets(std::initializer_list<const char*> v) {
  std::vector<vault::SecretString> out;
  for (const char* s : v) out.emplace_back(std::string_view(s));
  return out;
}

// The stream fed in every way it can be cut in three, which covers a value
// split across two and three reads.
void expectMasked(const std::vector<vault::SecretString>& values,
                  const std::string& stream, const std::string& want) {
  for (size_t a = 0; a <= stream.size(); ++a) {
    // Starting b at a allows empty pieces too: a stream of 3 bytes is cut in 10 ways.
    for (size_t b = a; b <= stream.size(); ++b) {
      OutputMask mask(values);
      std::string got = mask.Filter(stream.substr(0, a));
      got += mask.Filter(stream.substr(a, b - a));
      got += mask.Filter(stream.substr(b));
      got += mask.Finish();
      ASSERT_EQ(got, want) << "cut at " << a << " and " << b;
    }
  }
}

TEST(OutputMask, ConcealsEachValueHoweverTheStreamIsCut) {
  const std::string c(kConcealed);
  struct Case {
    std::vector<vault::SecretString> values;
    std::string stream, want;
  };
  std::vector<Case> cases;
  cases.push_back({secrets({"s3cret"}), "token=s3cret\n", "token=" + c + "\n"});
  cases.push_back(
      {secrets({"s3cret"}), "s3cre s3cres3cret", "s3cre s3cre" + c});
  // At "abcd" the longer value wins; in "abc" only "ab" matches, so the c stays.
  cases.push_back(
      {secrets({"ab", "abcd"}), "abcd abc ab", c + " " + c + "c " + c});
  // Matches do not overlap: five letters make two pairs and one left over.
  cases.push_back({secrets({"aa"}), "aaaaa", c + c + "a"});
  cases.push_back({secrets({"x", ""}), "xyx", c + "y" + c});
  cases.push_back({secrets({}), "nothing to hide", "nothing to hide"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stream);
    expectMasked(k.values, k.stream, k.want);
  }
}

TEST(OutputMask, HoldsBackOnlyWhatCouldStillBeAValue) {
  OutputMask mask(secrets({"hunter2"}));
  // "hun" could begin "hunter2", so it waits for the next call.
  EXPECT_EQ(mask.Filter("login: hun"), "login: ");
  EXPECT_EQ(mask.Filter("gry\n"), "hungry\n");
  EXPECT_EQ(mask.Filter("hunter"), "");
  EXPECT_EQ(mask.Finish(), "hunter");
}

}  // namespace
}  // namespace ks
