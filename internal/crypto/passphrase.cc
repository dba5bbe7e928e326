#include "internal/crypto/passphrase.h"

#include "internal/crypto/crypto.h"

namespace vault {
namespace {

constexpr size_t kLongestWord = 9;  // "abdominal"; checked by the tests

}  // namespace

Result<SecretString> Passphrase(int64_t words, UniformSource uniform) {
  if (words < 1 || words > kMaxPassphraseWords) {
    return Errorf("a passphrase has 1 to %d words, not %d", kMaxPassphraseWords,
                  words);
  }
  // Sized once, so that it is written without a copy.
  SecretString out = SecretString::WithCapacity(static_cast<size_t>(words) *
                                                (kLongestWord + 1));
  for (int64_t i = 0; i < words; ++i) {
    if (i > 0) out.push_back('-');
    out.append(kEffLargeWords[uniform(static_cast<uint32_t>(kEffWordCount))]);
  }
  return out;
}

Result<SecretString> Passphrase(int64_t words) {
  return Passphrase(words, &RandomUniform);
}

}  // namespace vault
