#include "internal/base/unicode.h"

#include <algorithm>
#include <iterator>

namespace vault {
namespace {

struct CaseMapping {
  char32_t from;
  char32_t to;
};
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

#include "internal/base/unicode_tables.inc"

char32_t mapRune(const CaseMapping* begin, const CaseMapping* end, char32_t r) {
  const CaseMapping* it = std::lower_bound(
      begin, end, r, [](const CaseMapping& m, char32_t v) { return m.from < v; });
  return (it != end && it->from == r) ? it->to : r;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  if (s.size() - i <= static_cast<size_t>(need)) return {kReplacementChar, 1};
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {kReplacementChar, 1};
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const RuneRange* end = std::end(kPrintRanges);
  const RuneRange* it = std::lower_bound(
      std::begin(kPrintRanges), end, r,
      [](const RuneRange& g, char32_t v) { return g.hi < v; });
  return it != end && it->lo <= r;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return mapRune(std::begin(kLowerTable), std::end(kLowerTable), r);
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return mapRune(std::begin(kUpperTable), std::end(kUpperTable), r);
}

char32_t FoldCase(char32_t r) {
  // The Turkish dotted capital I and dotless small i case-map to plain i
  // and I, but simple case folding leaves each alone: "ı" is not "i".
  if (r == 0x130 || r == 0x131) return r;
  // Lower of upper joins orbits such as {k, K, U+212A} and {s, S, U+017F}.
  return ToLower(ToUpper(r));
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    DecodedRune d = DecodeRune(s, begin);
    if (!IsSpace(d.rune) || (d.rune == kReplacementChar)) break;
    begin += d.width;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeRune(s, start);
    if (start + d.width != end) break;  // not a whole rune: not space
    if (!IsSpace(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.width == 1) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, ToLower(d.rune));
    }
    i += d.width;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a, i);
    DecodedRune rb = DecodeRune(b, j);
    if (ra.rune != rb.rune && FoldCase(ra.rune) != FoldCase(rb.rune)) {
      return false;
    }
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

uint64_t FoldHash(std::string_view s) {
  // FNV-1a over the folded runes.
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t r;
    if (c < 0x80) {
      // FoldCase takes every ASCII letter to its small form (and the other
      // members of its orbit, such as the Kelvin sign, there too).
      r = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
      ++i;
    } else {
      const DecodedRune d = DecodeRune(s, i);
      r = FoldCase(d.rune);
      i += static_cast<size_t>(d.width);
    }
    h = (h ^ r) * 0x100000001b3ull;
  }
  return h;
}

namespace {

// The escape of the control character at s[i] (line feed and tab count
// only when keepLayout is false), with the number of bytes it stands for;
// empty when s[i] starts no control character.
std::string_view controlEscape(std::string_view s, size_t i, bool keepLayout,
                               std::string& buf, size_t& width) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(s[i]);
  width = 1;
  if (c == '\r') return "\\r";
  if (c == '\n' || c == '\t') {
    if (keepLayout) return {};
    return c == '\n' ? "\\n" : "\\t";
  }
  if (c < 0x20 || c == 0x7F) {
    buf = "\\x";
    buf += kHex[c >> 4];
    buf += kHex[c & 15];
    return buf;
  }
  // U+0080..U+009F: C2 80..C2 9F. Terminals act on CSI (U+009B) and OSC
  // (U+009D) as on their ESC forms.
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) {
      width = 2;
      buf = "\\u00";
      buf += kHex[d >> 4];
      buf += kHex[d & 15];
      return buf;
    }
  }
  return {};
}

}  // namespace

namespace {

template <typename Out>
void appendEscapedControls(Out& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  std::string buf;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    std::string_view esc = controlEscape(s, i, true, buf, width);
    if (esc.empty()) {
      out.push_back(s[i]);
    } else {
      out.append(esc);
    }
    i += width;
  }
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  appendEscapedControls(out, s);
  return out;
}

void AppendEscapedControls(SecretString& out, std::string_view s) {
  appendEscapedControls(out, s);
}

std::string ServerText(std::string_view s) {
  constexpr size_t kMax = 512;
  std::string out;
  std::string buf;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    std::string_view piece = controlEscape(s, i, false, buf, width);
    if (piece.empty()) {
      // A whole UTF-8 sequence, so that a cut never splits a character.
      const auto c = static_cast<unsigned char>(s[i]);
      size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      n = std::min(n, s.size() - i);
      width = n;
      piece = s.substr(i, n);
    }
    if (out.size() + piece.size() > kMax) {
      out += "\xe2\x80\xa6";  // …
      return out;
    }
    out += piece;
    i += width;
  }
  return out;
}

}  // namespace vault
