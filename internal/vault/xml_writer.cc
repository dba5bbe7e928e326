/*
 * Escapes text for XML in a single pass, for both kinds of output string. The two public overloads
 * forward to one template, so a std::string and a SecretString get the same bytes and the same
 * count.
 */
#include "internal/vault/xml_writer.h"

#include "internal/base/unicode.h"

namespace vault {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
static_assert(kReplacementChar == 0xFFFD);

template <typename Out>
size_t appendEscaped(Out& out, std::string_view s, XmlPlace place) {
  const bool attr = place == XmlPlace::kAttribute;
  // A lower bound: no escape or replacement is shorter than what it stands for.
  out.reserve(out.size() + s.size());
  size_t replaced = 0;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const DecodedRune r = DecodeRune(s, i);
      // A width of 1 marks a byte that did not decode. A genuine U+FFFD in the input takes three
      // bytes, so it is copied and not counted.
      const bool bad = (r.rune == kReplacementChar && r.width == 1) ||
                       r.rune == 0xFFFE || r.rune == 0xFFFF;
      if (bad) {
        out.append(kReplacement);
        ++replaced;
      } else {
        out.append(s.substr(i, static_cast<size_t>(r.width)));
      }
      i += static_cast<size_t>(r.width);
      continue;
    }
    // Steps past the byte before the switch, whose cases continue the loop.
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '\r':
        out += "&#13;";
        continue;
      default:
        break;
    }
    if (attr && c == '"') {
      out += "&quot;";
    } else if (attr && c == '\t') {
      out += "&#9;";
    } else if (attr && c == '\n') {
      out += "&#10;";
    } else if (u < 0x20 && c != '\t' && c != '\n') {
      out.append(kReplacement);
      ++replaced;
    } else {
      out.push_back(c);
    }
  }
  return replaced;
}

}  // namespace

size_t AppendXmlEscaped(std::string& out, std::string_view s, XmlPlace place) {
  return appendEscaped(out, s, place);
}

size_t AppendXmlEscaped(SecretString& out, std::string_view s, XmlPlace place) {
  return appendEscaped(out, s, place);
}

}  // namespace vault
