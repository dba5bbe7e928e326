#include "cmd/ks/generator.h"

#include <limits>

#include "internal/vault/crypto.h"

namespace ks {

std::string gen(int64_t length) {
  vault::InitCrypto();
  std::string out;
  out.reserve(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) {
    out.push_back(kAlphabet[vault::RandomUniform(kAlphabet.size())]);
  }
  return out;
}

std::optional<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' ||
                          s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) {
    ++i;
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
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    if (d >= base) break;
    if (acc > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    acc = acc * base + d;
    haveDigits = true;
  }
  if (!haveDigits) return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (acc > limit) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
}

}  // namespace ks
