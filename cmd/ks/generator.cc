#include "cmd/ks/generator.h"

#include <array>
#include <limits>
#include <ostream>

#include "internal/base/secret.h"
#include "internal/base/unicode.h"
#include "internal/crypto/password.h"

namespace ks {

std::string gen(int64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  vault::FillPassword(out.data(), out.size());
  return out;
}

void printGenerated(std::ostream& out, int64_t length) {
  const auto n = static_cast<size_t>(length);
  // The usual lengths never reach the heap, where a copy could outlive us.
  std::array<char, 32> small;
  if (n <= small.size()) {
    vault::FillPassword(small.data(), n);
    out.write(small.data(), static_cast<std::streamsize>(n));
    vault::Wipe(small.data(), n);
  } else {
    std::string password = gen(length);
    out << password;
    vault::WipeString(password);
  }
  out << "\n";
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
