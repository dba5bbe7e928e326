// Errors as values: an Error is empty on success, or carries a message and
// optionally the error it wraps (Go's %w), reachable through cause().
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vault {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A sentinel: an error with an identity that Is() recognises after any
  // amount of wrapping. Define each once, e.g. inline const Error kX = ...
  static Error Sentinel(std::string message);

  explicit operator bool() const { return set_; }
  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }

 private:
  friend class ErrorBuilder;
  friend bool Is(const Error& err, const Error& sentinel);
  bool set_ = false;
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> id_;
};

// Walks err and its causes looking for the sentinel's identity.
bool Is(const Error& err, const Error& sentinel);

// A deliberate, greppable discard; say why at the call site.
inline void IgnoreError(const Error&) {}

// The system's text for an errno value, starting in lower case as error
// texts do here: "no such file or directory".
std::string ErrnoText(int errnum);

// Go's strconv.Quote: double quotes, backslash escapes for quotes,
// backslashes and non-printable characters; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

namespace fmt_internal {
struct Arg {
  enum class Kind { kText, kInt, kError } kind;
  std::string_view text;
  int64_t num = 0;
  const Error* err = nullptr;
};
inline Arg toArg(std::string_view s) { return {Arg::Kind::kText, s}; }
inline Arg toArg(const std::string& s) { return {Arg::Kind::kText, s}; }
inline Arg toArg(const char* s) { return {Arg::Kind::kText, s}; }
inline Arg toArg(const Error& e) { return {Arg::Kind::kError, {}, 0, &e}; }
template <typename I>
requires std::is_integral_v<I> Arg toArg(I v) {
  return {Arg::Kind::kInt, {}, static_cast<int64_t>(v)};
}
Error format(std::string_view format, const std::vector<Arg>& args);
std::string formatText(std::string_view format, const std::vector<Arg>& args);
}  // namespace fmt_internal

// Builds an error from a format with %s (text), %d (integer), %q (quoted
// text), %-Ns (text padded on the right to N code points), %w (an Error,
// kept as the cause; at most one) and %%. Wrapping an empty Error asserts.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return fmt_internal::format(format, {fmt_internal::toArg(args)...});
}

// The same formatting rules, for output lines.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return fmt_internal::formatText(format, {fmt_internal::toArg(args)...});
}

// Errorf("<context>: %w", err).
Error Wrap(const Error& err, std::string_view context);

// Ends the process with a message: a Result read without its value, or
// made from an empty error. A release build must not read past an empty
// optional and go on with whatever memory holds.
[[noreturn]] void ResultMisuse(const char* what);

// Ends the process with "fatal: " and what on standard error, for the few
// failures there is no sensible way to go on from: the random source, or a
// caller breaking a contract that a type cannot express. Going on would
// mean weak keys or reading past a buffer. Never for bad input.
[[noreturn]] void Fatal(const char* what);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {  // NOLINT
    if (!err_) ResultMisuse("Result made from an empty error");
  }

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& operator*() & {
    check();
    return *value_;
  }
  const T& operator*() const& {
    check();
    return *value_;
  }
  T&& operator*() && {
    check();
    return std::move(*value_);
  }
  T* operator->() {
    check();
    return &*value_;
  }
  const T* operator->() const {
    check();
    return &*value_;
  }

 private:
  void check() const {
    if (!ok()) ResultMisuse(err_.message().c_str());
  }
  std::optional<T> value_;
  Error err_;
};

// GoogleTest printers, so failed assertions show the message.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << (e ? "Error(" + Quote(e.message()) + ")" : std::string("Error()"));
}

}  // namespace vault
