// The one JSON writer: compact or indented, with Go-compatible escaping,
// into a plain buffer or, for text that holds secrets, a wiped one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/secret.h"
#include "internal/base/timestamp.h"
#include "internal/json/json_value.h"

namespace vault::json {

class SecretWriter;

class Writer {
 public:
  // No white space at all.
  static Writer Compact();
  // Compact, with the C1 controls U+0080 to U+009F escaped as \u0080 to
  // \u009f like the C0 ones: for text that may reach a terminal, where
  // U+009B starts an escape sequence as ESC [ does. Never for files, whose
  // bytes are fixed.
  static Writer CompactForDisplay();
  // Every member and element on its own line, prefixed by prefix and by
  // indent once per nesting level; "key": value with one space; {} and []
  // for empty containers; no line break at the end.
  static Writer Indented(std::string prefix, std::string indent);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  // Go-compatible escaping: \" \\ \b \t \n \f \r, other controls as \u00XX,
  // < > & as \u003c \u003e \u0026, U+2028/9 as \u2028 \u2029, every byte
  // that is not part of valid UTF-8 as the bytes of U+FFFD.
  void String(std::string_view s);
  void Bytes(const std::optional<std::string>& b);  // Base64, or null
  void Base64(std::string_view bytes);
  // A string value that is already canonical Base64, written as it is.
  void Base64Text(std::string_view text);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Bool(bool b);
  void Null();
  void TimeValue(const Time& t);
  // A value that is already valid JSON (for example an id echoed exactly as
  // it was received): its escapes and number digits are kept as written,
  // white space between its tokens is dropped (or laid out as indented), and
  // <, >, &, U+2028, U+2029 and invalid UTF-8 inside its strings are written
  // as String writes them.
  void Raw(std::string_view json);
  // A value already in exactly the form this writer would give it at this
  // place (same layout, same depth), appended as it is.
  void Verbatim(std::string_view text);
  // A whole tree; objects keep their member order.
  void WriteValue(const Value& v);

  // Sizes the output buffer up front for a large document.
  void Reserve(size_t bytes);
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;
  // A SecretWriter is never sliced into a plain one, whose Take() would
  // not see its text.
  Writer(SecretWriter&&) = delete;

 private:
  friend class SecretWriter;
  Writer() = default;
  // Calls put with the buffer the text goes to, std::string or SecretString.
  template <typename Put>
  void emit(const Put& put) {
    if (toSecret_) {
      put(secret_);
    } else {
      put(out_);
    }
  }
  void put(std::string_view s) {
    emit([s](auto& out) { out.append(s); });
  }
  void put(char c) {
    emit([c](auto& out) { out.push_back(c); });
  }
  void beforeValue();
  void quote(std::string_view s);
  void newline(size_t depth);
  struct Level {
    bool isObject;
    size_t count;
  };
  std::string out_;
  // Where the text goes instead of out_, in a SecretWriter.
  bool toSecret_ = false;
  SecretString secret_;
  bool indented_ = false;
  std::string prefix_;
  std::string indent_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  bool escapeC1_ = false;
};

// A writer whose text goes into a SecretString, for JSON that holds
// passwords, notes, one-time codes or keys: the text is never copied into a
// buffer that is not wiped, growth included. Records write into it through
// their usual WriteJson(Writer&, ...).
class SecretWriter : public Writer {
 public:
  // Compact and CompactForDisplay, with room for reserve bytes before the
  // buffer first grows.
  static SecretWriter Compact(size_t reserve = 0);
  static SecretWriter CompactForDisplay(size_t reserve = 0);

  std::string_view Reveal() const { return secret_.Reveal(); }
  SecretString Take() { return std::move(secret_); }
  const std::string& str() const = delete;

 private:
  SecretWriter() = default;
};

// Escaping alone, for callers that build JSON text by hand.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace vault::json
