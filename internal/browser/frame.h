// Native messaging frames, as browsers exchange them with a host over its
// standard input and output: a 32-bit length in the machine's own byte
// order, then that many bytes of UTF-8 JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault::browser {

// The largest message either way. Browsers send requests far smaller and
// refuse replies beyond it.
inline constexpr size_t kMaxMessage = size_t{1} << 20;

// Reads up to n bytes into buf: the count, 0 at the end of input, or -1 on
// an error.
using ReadFn = std::function<int64_t(char* buf, size_t n)>;
// Writes all n bytes of buf; false when it cannot.
using WriteFn = std::function<bool(const char* buf, size_t n)>;

// A frame whose length is beyond kMaxMessage. Nothing of its body has been
// read, and a host cannot tell where the next frame would begin.
inline const Error kFrameTooLarge = Error::Sentinel("request exceeds 1 MiB");

// The body of the next frame (it may hold a password, hence the type), or
// nullopt when input ends cleanly between two frames. kFrameTooLarge for a
// length over kMaxMessage; another error when input ends inside a frame or
// reading fails.
Result<std::optional<SecretBytes>> ReadFrame(const ReadFn& read);

// Writes body as one frame; an error when body is longer than kMaxMessage
// (nothing is written then) or the write fails.
Error WriteFrame(const WriteFn& write, std::string_view body);

}  // namespace vault::browser
