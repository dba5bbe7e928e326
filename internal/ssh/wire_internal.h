// The SSH wire encoding (RFC 4251 section 5) that key blobs, key files and
// agent messages share: big-endian integers, length-prefixed strings and
// mpints. The reader never reads past its input; the writer measures before
// it writes, so a secret is built in a buffer of its final size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/secret.h"

namespace vault::ssh {

// Reads fields from the front of its input. Each read gives nullopt, and
// consumes nothing, when the input is too short or the field malformed; the
// caller turns that into one error for the whole message.
class wireReader {
 public:
  explicit wireReader(std::string_view in) : rest_(in) {}

  std::optional<uint8_t> byte();
  std::optional<uint32_t> u32();
  std::optional<std::string_view> string();
  // An mpint that must be positive (RFC 4251: no leading zero byte unless
  // the next byte's high bit is set): its magnitude, without that byte.
  // Zero, negative numbers and needless leading bytes are refused, so that
  // every number has one encoding.
  std::optional<std::string_view> positiveMpint();
  // The next n bytes as they are.
  std::optional<std::string_view> raw(size_t n);

  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Appends fields to a buffer it does not own. Made without a buffer it only
// counts, so that a caller can size the buffer first; writing more than the
// buffer holds ends the process (a sizing bug, never input).
class wireWriter {
 public:
  wireWriter() = default;  // counting only
  wireWriter(unsigned char* out, size_t capacity)
      : out_(out), capacity_(capacity) {}

  void byte(uint8_t v);
  void u32(uint32_t v);
  void string(std::string_view s);
  // The mpint of a non-negative magnitude (big-endian, leading zero bytes
  // allowed): its minimal form, with a zero byte added when the high bit is
  // set.
  void mpint(std::string_view magnitude);
  void raw(std::string_view s);

  size_t size() const { return size_; }

 private:
  unsigned char* out_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Runs fill twice, once to count and once into a buffer of that size.
template <typename Fill>
std::string writeWire(Fill&& fill) {
  wireWriter count;
  fill(count);
  std::string out(count.size(), '\0');
  wireWriter w(reinterpret_cast<unsigned char*>(out.data()), out.size());
  fill(w);
  return out;
}
template <typename Fill>
SecretBytes writeSecretWire(Fill&& fill) {
  wireWriter count;
  fill(count);
  SecretBytes out(count.size());
  wireWriter w(out.data(), out.size());
  fill(w);
  return out;
}

// The magnitude without its leading zero bytes.
std::string_view stripLeadingZeros(std::string_view magnitude);
// The number of significant bits of a big-endian magnitude.
size_t bitLength(std::string_view magnitude);

}  // namespace vault::ssh
