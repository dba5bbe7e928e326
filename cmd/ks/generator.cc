#include "cmd/ks/generator.h"

#include <limits>
#include <ostream>

#include "internal/base/secret.h"
#include "internal/base/unicode.h"
#include "internal/crypto/password.h"

namespace ks {

vault::SecretString gen(int64_t length) {
  return vault::NewPassword(static_cast<size_t>(length));
}

void printGenerated(std::ostream& out, int64_t length) {
  const auto n = static_cast<size_t>(length);
  vault::SecretString line = vault::SecretString::WithCapacity(n + 1);
  line.resize(n);
  vault::FillPassword(line.data(), n);
  line.push_back('\n');
  out << line.Reveal();
}

std::optional<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  // White space in the Unicode sense, as a formatted scan skips it.
  while (i < s.size()) {
    const vault::DecodedRune d = vault::DecodeRune(s, i);
    if (d.rune == vault::kReplacementChar || !vault::IsSpace(d.rune)) break;
    i += d.width;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  bool haveDigits = false;
  if (i < s.size() && s[i] == '0') {
    ++i;
    haveDigits = true;  // the lone "0" is itself a number
    base = 8;
    if (i < s.size()) {
      const char p = static_cast<char>(s[i] | 0x20);
      if (p == 'x' || p == 'o' || p == 'b') {
        base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
        haveDigits = false;
        ++i;
      }
    }
  }
  uint64_t acc = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d = 99;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      d = (c | 0x20) - 'a' + 10;
    if (d >= base) break;
    if (acc > (std::numeric_limits<uint64_t>::max() - d) / base)
      return std::nullopt;
    acc = acc * base + d;
    haveDigits = true;
  }
  if (!haveDigits) return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (acc > limit) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
}

}  // namespace ks
