// The Public Suffix List built into the program (kBuiltInSuffixRules, from
// the publicsuffix package when it was built), for systems without libpsl
// to load it: its rules applied as the list's own algorithm says, and as
// libpsl applies them.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/vault/site_internal.h"

namespace vault {
namespace {

// RFC 3492's parameters for IDNA.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// The Punycode of one label's code points (RFC 3492, without the "xn--").
std::string punycode(const std::u32string& in) {
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < in.size()) {
    uint32_t m = UINT32_MAX;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t =
            k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// A domain with each label beyond ASCII written as "xn--" and its
// Punycode, as browsers write international names in origins.
std::string asciiForm(std::string_view domain) {
  std::string out;
  size_t start = 0;
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    const std::string_view label = domain.substr(start, dot - start);
    std::u32string runes;
    bool ascii = true;
    for (size_t i = 0; i < label.size();) {
      const DecodedRune r = DecodeRune(label, i);
      i += static_cast<size_t>(r.width);
      runes.push_back(r.rune);
      if (r.rune >= 0x80) ascii = false;
    }
    if (!out.empty() || start > 0) out.push_back('.');
    out += ascii ? std::string(label) : "xn--" + punycode(runes);
    start = dot + 1;
  }
  return out;
}

// The rules by kind, each in the list's form and in its ASCII one: plain
// suffixes, the parents of wildcards ("ck" for "*.ck"), and exceptions
// without their "!".
struct suffixRules {
  std::unordered_set<std::string> plain, wildcardParents, exceptions;
};

suffixRules loadRules() {
  suffixRules r;
  for (std::string_view rule : kBuiltInSuffixRules) {
    std::unordered_set<std::string>* into = &r.plain;
    if (rule.starts_with("!")) {
      rule.remove_prefix(1);
      into = &r.exceptions;
    } else if (rule.starts_with("*.")) {
      rule.remove_prefix(2);
      into = &r.wildcardParents;
    }
    into->insert(std::string(rule));
    into->insert(asciiForm(rule));
  }
  return r;
}

const suffixRules& rules() {
  static const suffixRules loaded = loadRules();
  return loaded;
}

}  // namespace

Result<std::optional<std::string>> registrableDomain(const std::string& host) {
  const suffixRules& r = rules();
  // Where each label starts, the rightmost last.
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '.') starts.push_back(i + 1);
  }
  const size_t labels = starts.size();
  // How many labels the public suffix has: the longest rule that matches,
  // an exception before any, and one label (the rule "*") when none does.
  size_t suffix = 1;
  for (size_t i = 0; i < labels; ++i) {
    const std::string tail = host.substr(starts[i]);
    if (r.exceptions.count(tail)) {
      suffix = labels - i - 1;
      break;
    }
    const bool plain = r.plain.count(tail) > 0;
    const bool wild =
        i + 1 < labels && r.wildcardParents.count(host.substr(starts[i + 1]));
    if ((plain || wild) && labels - i > suffix) suffix = labels - i;
  }
  if (suffix >= labels) return std::optional<std::string>();
  return std::optional<std::string>(host.substr(starts[labels - suffix - 1]));
}

}  // namespace vault
