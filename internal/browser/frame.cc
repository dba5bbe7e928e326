#include "internal/browser/frame.h"

#include <cstring>

namespace vault::browser {
namespace {

// Reads exactly n bytes; false when input ends or fails first.
bool readFull(const ReadFn& read, char* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    const int64_t r = read(buf + *got, n - *got);
    if (r <= 0) return false;
    *got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Result<std::optional<SecretBytes>> ReadFrame(const ReadFn& read) {
  char head[sizeof(uint32_t)];
  size_t got = 0;
  if (!readFull(read, head, sizeof head, &got)) {
    if (got == 0) return std::optional<SecretBytes>();
    return Errorf("input ended inside a frame's length");
  }
  uint32_t length = 0;
  std::memcpy(&length, head, sizeof length);  // the machine's byte order
  if (length > kMaxMessage) {
    return Errorf("request of %d bytes: %w", int64_t{length}, kFrameTooLarge);
  }
  SecretBytes body(length);
  if (!readFull(read, reinterpret_cast<char*>(body.data()), length, &got)) {
    return Errorf("input ended after %d of a frame's %d bytes",
                  static_cast<int64_t>(got), int64_t{length});
  }
  return std::optional<SecretBytes>(std::move(body));
}

Error WriteFrame(const WriteFn& write, std::string_view body) {
  if (body.size() > kMaxMessage) {
    return Errorf("reply of %d bytes exceeds 1 MiB",
                  static_cast<int64_t>(body.size()));
  }
  const auto length = static_cast<uint32_t>(body.size());
  char head[sizeof length];
  std::memcpy(head, &length, sizeof length);
  if (!write(head, sizeof head) || !write(body.data(), body.size())) {
    return Errorf("writing a reply failed");
  }
  return Error();
}

}  // namespace vault::browser
