/*
 * Encodes and decodes the SSH wire format. The reader narrows a view of its input as fields are
 * taken, so the strings it returns point into that input and last only as long as it does. In the
 * writer every field goes through raw, which is what lets a counting pass and a writing pass agree
 * on the size.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/ssh/wire_internal.h"

namespace vault::ssh {

std::optional<uint8_t> wireReader::byte() {
  if (rest_.empty()) return std::nullopt;
  const uint8_t v = static_cast<uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return v;
}

std::optional<uint32_t> wireReader::u32() {
  if (rest_.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
  // Bytes 00 00 01 02 give 258. They are read as unsigned because a signed char of 0x80 or more
  // would extend its sign over the higher bits.
  const uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                     uint32_t{p[2]} << 8 | uint32_t{p[3]};
  rest_.remove_prefix(4);
  return v;
}

std::optional<std::string_view> wireReader::string() {
  // Works on a copy that replaces *this only on success, so a bad length leaves its own four bytes
  // unread too.
  wireReader peek = *this;
  const std::optional<uint32_t> n = peek.u32();
  if (!n || *n > peek.rest_.size()) return std::nullopt;
  const std::string_view s = peek.rest_.substr(0, *n);
  peek.rest_.remove_prefix(*n);
  *this = peek;
  return s;
}

std::optional<std::string_view> wireReader::positiveMpint() {
  wireReader peek = *this;
  std::optional<std::string_view> s = peek.string();
  if (!s || s->empty()) return std::nullopt;
  const auto first = static_cast<uint8_t>((*s)[0]);
  if (first & 0x80) return std::nullopt;  // negative
  if (first == 0) {
    // The zero byte is there only to clear the next byte's sign bit.
    if (s->size() < 2 || !(static_cast<uint8_t>((*s)[1]) & 0x80)) {
      return std::nullopt;
    }
    s->remove_prefix(1);
  }
  *this = peek;
  return s;
}

std::optional<std::string_view> wireReader::raw(size_t n) {
  if (n > rest_.size()) return std::nullopt;
  const std::string_view s = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return s;
}

void wireWriter::raw(std::string_view s) {
  if (out_ != nullptr) {
    // size_ never exceeds capacity_, so the subtraction cannot wrap, whereas adding the sizes
    // could.
    if (s.size() > capacity_ - size_) {
      std::fputs("fatal: ssh wire writer: buffer too small\n", stderr);
      std::abort();
    }
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!s.empty()) std::memcpy(out_ + size_, s.data(), s.size());
  }
  size_ += s.size();
}

void wireWriter::byte(uint8_t v) {
  const char c = static_cast<char>(v);
  raw({&c, 1});
}

void wireWriter::u32(uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  raw({b, 4});
}

void wireWriter::string(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  raw(s);
}

void wireWriter::mpint(std::string_view magnitude) {
  const std::string_view m = stripLeadingZeros(magnitude);
  // Without the pad, 80 would read back as negative. Zero strips to nothing and is written as
  // length 0 alone.
  const bool pad = !m.empty() && (static_cast<uint8_t>(m[0]) & 0x80);
  u32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) byte(0);
  raw(m);
}

std::string_view stripLeadingZeros(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
  return magnitude;
}

size_t bitLength(std::string_view magnitude) {
  const std::string_view m = stripLeadingZeros(magnitude);
  if (m.empty()) return 0;
  size_t bits = 8 * (m.size() - 1);
  // For 01 00 the lower byte gives 8 bits and the top byte 1, so the result is 9.
  for (auto top = static_cast<uint8_t>(m[0]); top != 0; top >>= 1) ++bits;
  return bits;
}

}  // namespace vault::ssh
