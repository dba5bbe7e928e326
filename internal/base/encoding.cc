#include "internal/base/encoding.h"

#include <array>
#include <cstdint>

namespace vault {
namespace {

int sextet(char c) {
  const uint8_t v = kBase64Sextets[static_cast<uint8_t>(c)];
  return v < 64 ? v : -1;
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

size_t skipLineBreaks(std::string_view text, size_t i) {
  while (i < text.size() && isLineBreak(text[i])) ++i;
  return i;
}

Error badBase64(size_t pos) {
  return Errorf("illegal base64 data at input byte %d", pos);
}

// Handles the padding that begins at text[pad] after `have` sextets of the
// last quantum (collected in acc), appending that quantum's bytes. Only line
// breaks may follow the padding. Bits below the last whole byte are not
// checked, so a non-canonical last character is accepted.
template <typename Out>
Error finishPadded(std::string_view text, size_t pad, uint32_t acc, int have,
                   Out& out) {
  if (have < 2) return badBase64(pad);
  size_t next = pad + 1;
  if (have == 2) {
    next = skipLineBreaks(text, next);
    if (next == text.size()) return badBase64(next);
    if (text[next] != '=') return badBase64(next);
    ++next;
  }
  next = skipLineBreaks(text, next);
  if (next != text.size()) return badBase64(next);
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
  }
  return Error();
}

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

template <typename Out>
void appendBase64(Out& out, std::string_view data) {
  const size_t start = out.size();
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    *p++ = kBase64Alphabet[v >> 18];
    *p++ = kBase64Alphabet[(v >> 12) & 63];
    *p++ = kBase64Alphabet[(v >> 6) & 63];
    *p++ = kBase64Alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return;
  const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  *p++ = kBase64Alphabet[v >> 18];
  *p++ = kBase64Alphabet[(v >> 12) & 63];
  *p++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  *p++ = '=';
}

}  // namespace

void AppendBase64(std::string& out, std::string_view data) {
  appendBase64(out, data);
}

void AppendBase64(SecretString& out, std::string_view data) {
  appendBase64(out, data);
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

namespace {

template <typename Out>
Error base64Decode(std::string_view text, Out& out) {
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;  // the sextets of the current quantum
  int have = 0;
  size_t i = 0;
  // Whole quanta without line breaks or padding take the quick path.
  while (i + 4 <= text.size()) {
    const uint32_t a = kBase64Sextets[static_cast<uint8_t>(text[i])];
    const uint32_t b = kBase64Sextets[static_cast<uint8_t>(text[i + 1])];
    const uint32_t c = kBase64Sextets[static_cast<uint8_t>(text[i + 2])];
    const uint32_t d = kBase64Sextets[static_cast<uint8_t>(text[i + 3])];
    if ((a | b | c | d) >= 64) break;
    const uint32_t q = a << 18 | b << 12 | c << 6 | d;
    const char bytes[3] = {static_cast<char>(q >> 16),
                           static_cast<char>((q >> 8) & 0xff),
                           static_cast<char>(q & 0xff)};
    out.append(std::string_view(bytes, 3));
    i += 4;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isLineBreak(c)) continue;
    const int v = sextet(c);
    if (v < 0) {
      if (c != '=') return badBase64(i);
      return finishPadded(text, i, acc, have, out);
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have < 4) continue;
    out.push_back(static_cast<char>(acc >> 16));
    out.push_back(static_cast<char>((acc >> 8) & 0xff));
    out.push_back(static_cast<char>(acc & 0xff));
    acc = 0;
    have = 0;
  }
  // Input that ends inside a quantum lacks its padding.
  if (have != 0) return badBase64(text.size() - have);
  return Error();
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  Error err = base64Decode(text, out);
  if (err) return err;
  return out;
}

Result<SecretString> Base64DecodeSecret(std::string_view text) {
  SecretString out;
  Error err = base64Decode(text, out);
  if (err) return err;
  return out;
}

Result<SecretString> Base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Characters in a final group that no whole number of bytes fills.
  const size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) {
    return Errorf("illegal base32 data: %d characters", text.size());
  }
  SecretString out = SecretString::WithCapacity(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return Errorf("illegal base32 data at input byte %d", i);
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace vault
