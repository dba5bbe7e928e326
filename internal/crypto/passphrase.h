// Passphrases: words drawn uniformly from the EFF large word list (7,776
// words, so each adds log2(7776), about 12.9 bits), embedded at build time
// from the copy Debian's diceware package ships.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault {

inline constexpr size_t kEffWordCount = 7776;
inline constexpr int64_t kDefaultPassphraseWords = 6;
inline constexpr int64_t kMaxPassphraseWords = 64;

// The list in its own (dice) order: lower-case ASCII letters, four words
// with one hyphen inside ("drop-down", "t-shirt").
extern const std::array<std::string_view, kEffWordCount> kEffLargeWords;

// A uniform integer in [0, bound); RandomUniform in the programs.
using UniformSource = uint32_t (*)(uint32_t bound);

// words words, each drawn independently and uniformly from the list with
// uniform, joined by '-'. words must be 1 to kMaxPassphraseWords; otherwise
// the error says so.
Result<SecretString> Passphrase(int64_t words, UniformSource uniform);
// The same with the system's random source.
Result<SecretString> Passphrase(int64_t words = kDefaultPassphraseWords);

}  // namespace vault
