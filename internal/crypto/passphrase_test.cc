#include "internal/crypto/passphrase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/crypto/crypto.h"

namespace vault {
namespace {

TEST(EffLargeWords, IsTheWholeListInDiceOrder) {
  // Known entries of the published list: the first, the last and the
  // hyphenated ones.
  EXPECT_EQ(kEffLargeWords.front(), "abacus");
  EXPECT_EQ(kEffLargeWords[1], "abdomen");
  EXPECT_EQ(kEffLargeWords.back(), "zoom");
  const std::set<std::string_view> distinct(kEffLargeWords.begin(),
                                            kEffLargeWords.end());
  EXPECT_EQ(distinct.size(), kEffWordCount);
  std::vector<std::string_view> hyphenated;
  size_t longest = 0;
  for (std::string_view w : kEffLargeWords) {
    if (w.find('-') != std::string_view::npos) hyphenated.push_back(w);
    longest = std::max(longest, w.size());
    for (char c : w) ASSERT_TRUE((c >= 'a' && c <= 'z') || c == '-') << w;
  }
  EXPECT_EQ(hyphenated, (std::vector<std::string_view>{"drop-down", "felt-tip",
                                                       "t-shirt", "yo-yo"}));
  EXPECT_EQ(longest, 9u);
}

// A source that answers from a script, recording the bounds asked for.
std::vector<uint32_t> script;
std::vector<uint32_t> bounds;
uint32_t scripted(uint32_t bound) {
  bounds.push_back(bound);
  const uint32_t v = script.front();
  script.erase(script.begin());
  return v;
}

TEST(Passphrase, OneDrawOverTheWholeListPerWord) {
  script = {0, 7775, 2008, 1};
  bounds.clear();
  Result<SecretString> got = Passphrase(4, &scripted);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "abacus-zoom-drop-down-abdomen");
  EXPECT_EQ(bounds, (std::vector<uint32_t>(4, 7776)));
}

// The system's source, with every draw it gives recorded.
std::vector<uint32_t> draws;
uint32_t recorded(uint32_t bound) {
  bounds.push_back(bound);
  draws.push_back(RandomUniform(bound));
  return draws.back();
}

TEST(Passphrase, WordCountsAndAlphabet) {
  for (int64_t n : {int64_t{1}, kDefaultPassphraseWords, kMaxPassphraseWords}) {
    SCOPED_TRACE(n);
    draws.clear();
    bounds.clear();
    Result<SecretString> got = Passphrase(n, &recorded);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(draws.size(), static_cast<size_t>(n));
    EXPECT_EQ(bounds, std::vector<uint32_t>(n, 7776));
    std::string want;
    for (uint32_t d : draws) {
      if (!want.empty()) want += '-';
      want += kEffLargeWords[d];
    }
    EXPECT_EQ(*got, want);
  }
  // The default: six words, so at least five joining hyphens.
  Result<SecretString> six = Passphrase();
  ASSERT_TRUE(six.ok());
  const std::string_view text = six->Reveal();
  EXPECT_GE(std::count(text.begin(), text.end(), '-'), 5);
}

TEST(Passphrase, RefusesWordCountsOutOfRange) {
  for (int64_t n : {int64_t{0}, int64_t{-1}, kMaxPassphraseWords + 1}) {
    SCOPED_TRACE(n);
    Result<SecretString> got = Passphrase(n);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "a passphrase has 1 to 64 words, not " + std::to_string(n));
  }
}

}  // namespace
}  // namespace vault
