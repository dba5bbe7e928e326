// The random password generator and the reading of its length.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/crypto/password.h"

namespace ks {

inline constexpr std::string_view kAlphabet = vault::kPasswordAlphabet;

inline constexpr int64_t kDefaultPasswordLength = 24;
// Longer passwords serve no purpose and a typo could ask for gigabytes.
inline constexpr int64_t kMaxPasswordLength = 4096;

inline vault::Error lengthError() {
  return vault::Errorf("password length must be between 0 and %d",
                       kMaxPasswordLength);
}

// length characters drawn uniformly from kAlphabet; length must be in
// [0, kMaxPasswordLength].
vault::SecretString gen(int64_t length);
// Writes such a password and a line end to out, in one write.
void printGenerated(std::ostream& out, int64_t length);

// Reads an integer the way a formatted scan does: leading white space, an
// optional sign, a base prefix (0x, 0o, 0b, or 0 for octal), then digits up
// to the first character that cannot continue the number. nullopt when no
// integer can be read or it does not fit 64 bits.
std::optional<int64_t> scanInt(std::string_view word);

}  // namespace ks
