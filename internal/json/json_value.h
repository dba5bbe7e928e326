// The JSON value tree: what the reader builds, binding reads and the writer
// can write back. It keeps member order, duplicate members and the raw text
// of numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  friend void WipeTree(Value& v);
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t rawBegin_ = 0;
  size_t rawEnd_ = 0;
};

// Wipes the text of every string and number in the tree: a tree read from
// an export or a decrypted item holds secrets. Iterative, so a tree as
// deep as the reader allows cannot exhaust the stack.
void WipeTree(Value& v);

// "number", "string", "object"... for error messages.
std::string_view KindName(const Value& v);

// JSON's white space: space, tab, line feed and carriage return.
inline bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace vault::json
