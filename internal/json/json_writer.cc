#include "internal/json/json_writer.h"

#include <algorithm>
#include <charconv>

#include "internal/base/encoding.h"
#include "internal/base/unicode.h"

namespace vault::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The helpers write to a std::string or, for a SecretWriter, a SecretString.
template <typename Out>
void appendEscapedByte(Out& out, unsigned char b) {
  out += "\\u00";
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 15];
}

// The escaping of writer rule: see AppendQuoted in json.h. With c1, the C1
// controls U+0080 to U+009F are escaped too.
template <typename Out>
void appendStringBody(Out& out, std::string_view s, bool c1 = false) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '<':
        case '>':
        case '&':
          appendEscapedByte(out, b);
          break;
        default:
          if (b < 0x20) {
            appendEscapedByte(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.width == 1) {
      out += "\xEF\xBF\xBD";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (c1 && d.rune >= 0x80 && d.rune <= 0x9f) {
      appendEscapedByte(out, static_cast<unsigned char>(d.rune));
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
}

// Copies a string token of valid JSON (quotes included), keeping its escapes
// but applying the writer's rules to the characters it holds literally.
template <typename Out>
void appendStringToken(Out& out, std::string_view tok, bool c1) {
  size_t i = 0;
  while (i < tok.size()) {
    const auto b = static_cast<unsigned char>(tok[i]);
    if (b == '\\' && i + 1 < tok.size()) {
      out.append(tok.substr(i, 2));
      i += 2;
    } else if (b == '<' || b == '>' || b == '&') {
      appendEscapedByte(out, b);
      ++i;
    } else if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
    } else {
      const auto width = static_cast<size_t>(DecodeRune(tok, i).width);
      appendStringBody(out, tok.substr(i, width), c1);
      i += width;
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendStringBody(out, s);
  out += '"';
}

Writer Writer::Compact() { return Writer(); }

Writer Writer::CompactForDisplay() {
  Writer w;
  w.escapeC1_ = true;
  return w;
}

SecretWriter SecretWriter::Compact(size_t reserve) {
  SecretWriter w;
  w.toSecret_ = true;
  w.secret_.reserve(reserve);
  return w;
}

SecretWriter SecretWriter::CompactForDisplay(size_t reserve) {
  SecretWriter w = Compact(reserve);
  w.escapeC1_ = true;
  return w;
}

Writer Writer::Indented(std::string prefix, std::string indent) {
  Writer w;
  w.indented_ = true;
  w.prefix_ = std::move(prefix);
  w.indent_ = std::move(indent);
  return w;
}

void Writer::Reserve(size_t bytes) {
  emit([bytes](auto& out) { out.reserve(bytes); });
}

void Writer::newline(size_t depth) {
  put('\n');
  put(prefix_);
  for (size_t i = 0; i < depth; ++i) put(indent_);
}

// Inside an object the key has already placed the comma and the line break.
void Writer::beforeValue() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.isObject) {
    afterKey_ = false;
    return;
  }
  if (top.count++ > 0) put(',');
  if (indented_) newline(stack_.size());
}

void Writer::BeginObject() {
  beforeValue();
  put('{');
  stack_.push_back({true, 0});
}

void Writer::BeginArray() {
  beforeValue();
  put('[');
  stack_.push_back({false, 0});
}

void Writer::EndObject() {
  const size_t count = stack_.empty() ? 0 : stack_.back().count;
  if (!stack_.empty()) stack_.pop_back();
  if (indented_ && count > 0) newline(stack_.size());
  put('}');
  afterKey_ = false;
}

void Writer::EndArray() {
  const size_t count = stack_.empty() ? 0 : stack_.back().count;
  if (!stack_.empty()) stack_.pop_back();
  if (indented_ && count > 0) newline(stack_.size());
  put(']');
  afterKey_ = false;
}

void Writer::Key(std::string_view key) {
  if (!stack_.empty()) {
    if (stack_.back().count++ > 0) put(',');
    if (indented_) newline(stack_.size());
  }
  quote(key);
  put(indented_ ? ": " : ":");
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  quote(s);
}

void Writer::quote(std::string_view s) {
  put('"');
  emit([&](auto& out) { appendStringBody(out, s, escapeC1_); });
  put('"');
}

void Writer::Bytes(const std::optional<std::string>& b) {
  if (!b) {
    Null();
    return;
  }
  Base64(*b);
}

void Writer::Base64(std::string_view bytes) {
  beforeValue();
  put('"');
  // Only A-Z a-z 0-9 + / =, nothing to escape.
  emit([&](auto& out) { AppendBase64(out, bytes); });
  put('"');
}

void Writer::Base64Text(std::string_view text) {
  beforeValue();
  put('"');
  put(text);
  put('"');
}

void Writer::Int(int64_t n) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  put(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void Writer::Uint(uint64_t n) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  put(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void Writer::Bool(bool b) {
  beforeValue();
  put(b ? "true" : "false");
}

void Writer::Null() {
  beforeValue();
  put("null");
}

void Writer::Verbatim(std::string_view text) {
  beforeValue();
  put(text);
}

void Writer::TimeValue(const Time& t) {
  // RFC 3339 text holds nothing that needs escaping.
  beforeValue();
  put('"');
  put(t.Format());
  put('"');
}

// Walks the tokens of the raw text through this writer, so white space is
// dropped (or the indented layout applied) and literal <, >, &, U+2028,
// U+2029 and invalid UTF-8 inside strings follow the same rules as String,
// while the text's own escapes and number digits stay exactly as they were.
// Unbalanced input cannot unbalance the writer beyond the raw value.
void Writer::Raw(std::string_view json) {
  const size_t base = stack_.size();
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (IsJsonSpace(c) || c == ',' || c == ':') {
      ++i;
    } else if (c == '{') {
      BeginObject();
      ++i;
    } else if (c == '[') {
      BeginArray();
      ++i;
    } else if (c == '}' || c == ']') {
      if (stack_.size() > base) {
        stack_.back().isObject ? EndObject() : EndArray();
      }
      ++i;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < json.size() && json[end] != '"') {
        end += json[end] == '\\' ? 2 : 1;
      }
      end = std::min(end + 1, json.size());
      const std::string_view tok = json.substr(i, end - i);
      const bool isKey =
          !stack_.empty() && stack_.back().isObject && !afterKey_;
      if (isKey) {
        if (stack_.back().count++ > 0) put(',');
        if (indented_) newline(stack_.size());
        emit([&](auto& out) { appendStringToken(out, tok, escapeC1_); });
        put(indented_ ? ": " : ":");
        afterKey_ = true;
      } else {
        beforeValue();
        emit([&](auto& out) { appendStringToken(out, tok, escapeC1_); });
      }
      i = end;
    } else {
      size_t end = i + 1;
      while (end < json.size() && !IsJsonSpace(json[end]) &&
             std::string_view(",:{}[]\"").find(json[end]) ==
                 std::string_view::npos) {
        ++end;
      }
      beforeValue();
      put(json.substr(i, end - i));
      i = end;
    }
  }
  while (stack_.size() > base) {
    stack_.back().isObject ? EndObject() : EndArray();
  }
}

void Writer::WriteValue(const Value& root) {
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        Null();
        break;
      case Value::Kind::kBool:
        Bool(v.boolean());
        break;
      case Value::Kind::kNumber:
        beforeValue();
        put(v.text());
        break;
      case Value::Kind::kString:
        String(v.text());
        break;
      case Value::Kind::kArray:
        BeginArray();
        stack.push_back({&v, 0});
        break;
      case Value::Kind::kObject:
        BeginObject();
        stack.push_back({&v, 0});
        break;
    }
  };
  visit(root);
  while (!stack.empty()) {
    const Value* v = stack.back().v;
    const size_t index = stack.back().next++;
    if (v->kind() == Value::Kind::kArray) {
      if (index == v->items().size()) {
        EndArray();
        stack.pop_back();
      } else {
        visit(v->items()[index]);
      }
    } else {
      if (index == v->members().size()) {
        EndObject();
        stack.pop_back();
      } else {
        Key(v->members()[index].first);
        visit(v->members()[index].second);
      }
    }
  }
}

}  // namespace vault::json
