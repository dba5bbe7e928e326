#include "internal/crypto/passphrase.h"

#include "internal/crypto/crypto.h"

namespace vault {
namespace {

constexpr size_t kLongestWord = 9;  // "abdominal"; checked by the tests

}  // namespace

Result<std::string> Passphrase(int64_t words, UniformSource uniform) {
  if (words < 1 || words > kMaxPassphraseWords) {
    return Errorf("a passphrase has 1 to %d words, not %d", kMaxPassphraseWords,
                  words);
  }
  std::string out;
  // Sized once, so that no reallocation leaves part of it behind unwiped.
  out.reserve(static_cast<size_t>(words) * (kLongestWord + 1));
  for (int64_t i = 0; i < words; ++i) {
    if (i > 0) out += '-';
    out += kEffLargeWords[uniform(static_cast<uint32_t>(kEffWordCount))];
  }
  return out;
}

Result<std::string> Passphrase(int64_t words) {
  return Passphrase(words, &RandomUniform);
}

}  // namespace vault
