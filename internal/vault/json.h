// The one JSON facility of the system: a small value tree that keeps member
// order, duplicate members and the raw text of numbers; a reader built on
// Boost.JSON's grammar; binding helpers with the matching rules every reader
// uses; and one writer (compact or indented) with Go-compatible escaping.
// json.cc is the only file that includes Boost.JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/vault/error.h"
#include "internal/vault/timestamp.h"

namespace vault::json {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Number(std::string raw);  // raw must be a JSON number
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool boolean() const { return b_; }
  // The decoded text of a string, or the raw digits of a number.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // In input order; a name may occur more than once.
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // For values produced by Parse: the byte span of this value in the parsed
  // text, so a caller can echo a member exactly as it stood.
  size_t rawBegin() const { return rawBegin_; }
  size_t rawEnd() const { return rawEnd_; }

 private:
  friend class TreeBuilder;
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t rawBegin_ = 0;
  size_t rawEnd_ = 0;
};

// Reads exactly one JSON value; white space around it is allowed, anything
// else is an error. Invalid UTF-8 inside strings is accepted (each bad byte
// becomes U+FFFD); nesting deeper than 1000 is refused. Never throws,
// crashes or hangs on any bytes.
Result<Value> Parse(std::string_view text);

// A list read element by element: the array that is the value of the
// top-level object's member named key (matched as binding matches names)
// is not kept in the tree. onStart runs when such an array begins (again
// for a repeated member), onElement with each element as soon as it is
// complete; its first error becomes Parse's error unless the text itself is
// malformed. The tree keeps that member as an empty array and has no spans.
struct ListStream {
  std::string_view key;
  std::function<void()> onStart;
  std::function<Error(const Value&)> onElement;
};
// Parse for a document dominated by one large list: memory stays at one
// element's tree instead of the whole list's.
Result<Value> ParseStreamingList(std::string_view text, const ListStream& stream);

// ---- Binding: filling records from a Value ----
// Every Decode leaves its target unchanged when v is null, and returns an
// error for a value of the wrong JSON type or an out-of-range number.
Error Decode(const Value& v, std::string& out);
Error Decode(const Value& v, bool& out);
Error Decode(const Value& v, int64_t& out);   // integral literal only
Error Decode(const Value& v, uint32_t& out);  // integral literal only
Error Decode(const Value& v, double& out);
Error Decode(const Value& v, Time& out);      // RFC 3339 string
// A byte string: standard Base64 text (CR and LF ignored). Absent stays
// nullopt and null makes it nullopt (so a later null member over an earlier
// one leaves it absent); "" gives an empty string.
Error DecodeBytes(const Value& v, std::optional<std::string>& out);

// One field of a record: its JSON key and how to decode a member into it.
struct Field {
  std::string_view key;
  std::function<Error(const Value&)> decode;
};
template <typename T>
Field Bind(std::string_view key, T& target) {
  return {key, [&target](const Value& v) { return Decode(v, target); }};
}
inline Field BindBytes(std::string_view key, std::optional<std::string>& t) {
  return {key, [&t](const Value& v) { return DecodeBytes(v, t); }};
}

// Decodes an object into fields: each member goes to the field whose key
// equals its name exactly, else to the first field whose key equals it
// under Unicode simple case folding; unmatched members are ignored; a later
// duplicate is decoded over an earlier one. A null v changes nothing; any
// other non-object is an error. A member that fails to decode does not stop
// the others; the first failure is returned as "<key>: <error>".
Error DecodeObject(const Value& v, const std::vector<Field>& fields);

// "number", "string", "object"... for error messages.
std::string_view KindName(const Value& v);

// Decodes an array element by element with decodeOne; null leaves out
// unchanged (nullopt); [] gives an empty list.
template <typename T>
Error DecodeList(const Value& v, std::optional<std::vector<T>>& out,
                 const std::function<Error(const Value&, T&)>& decodeOne);

// ---- Writing ----
class Writer {
 public:
  // No white space at all.
  static Writer Compact();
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
  // A whole tree; objects keep their member order.
  void WriteValue(const Value& v);

  // Sizes the output buffer up front for a large document.
  void Reserve(size_t bytes) { out_.reserve(bytes); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  Writer() = default;
  void beforeValue();
  void newline(size_t depth);
  struct Level {
    bool isObject;
    size_t count;
  };
  std::string out_;
  bool indented_ = false;
  std::string prefix_;
  std::string indent_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Escaping alone, for callers that build JSON text by hand.
void AppendQuoted(std::string& out, std::string_view s);

template <typename T>
Error DecodeList(const Value& v, std::optional<std::vector<T>>& out,
                 const std::function<Error(const Value&, T&)>& decodeOne) {
  if (v.isNull()) {
    // A null over an earlier duplicate member leaves the list absent again,
    // as it does a byte string.
    out.reset();
    return Error();
  }
  if (v.kind() != Value::Kind::kArray) {
    return Errorf("cannot unmarshal %s into a list", KindName(v));
  }
  std::vector<T> list;
  list.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T one{};
    Error err = decodeOne(item, one);
    if (err) return err;
    list.push_back(std::move(one));
  }
  out = std::move(list);
  return Error();
}

}  // namespace vault::json
