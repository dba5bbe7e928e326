#include "internal/json/json_reader.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "internal/base/unicode.h"

namespace vault::json {

namespace {

// Nesting limit of the reader. Boost.JSON's parser descends recursively, and
// so do the tree's destructor and copy and any caller's walk over a tree;
// at 10000 levels the parser alone needs over 4 MiB of stack in a sanitizer
// build, at 1000 it stays well under 1 MiB in every build. No document of
// this system nests more than a few levels.
constexpr size_t kMaxDepth = 1000;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The value of the four hex digits at s[i], or -1 when they are not there.
long hex4(std::string_view s, size_t i) {
  if (s.size() < i + 4) return -1;
  long v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    if (!isHex(s[k])) return -1;
    const char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool isSurrogate(long u) { return u >= 0xD800 && u <= 0xDFFF; }
bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// JSON's grammar allows a \u escape of an unpaired UTF-16 surrogate, and such
// a string must read as U+FFFD in its place, but Boost.JSON refuses it. Each
// unpaired surrogate escape is therefore rewritten to \ufffd before parsing.
// The rewrite keeps every length, so byte offsets into the copy are offsets
// into the caller's text. Returns nullopt when nothing needs rewriting.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> copy;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      ++i;  // a two-character escape; skip the escaped character
      continue;
    }
    const long u = hex4(text, i + 2);
    if (!isSurrogate(u)) {
      // Not a surrogate, or malformed (the parser reports that itself).
      ++i;
      continue;
    }
    if (isHighSurrogate(u) && i + 7 < text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u' && isLowSurrogate(hex4(text, i + 8))) {
      i += 11;  // a proper pair
      continue;
    }
    if (!copy) copy.emplace(text);
    copy->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return copy;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.width == 1) return false;
    i += static_cast<size_t>(d.width);
  }
  return true;
}

// Each byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string sanitizeUtf8(std::string_view s) {
  if (validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.width == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

// How a byte that is not printable ASCII appears in an error message.
std::string describeChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[b >> 4] + kHex[b & 15] + "'";
}

// The grammar allows an exponent of any length, but Boost.JSON refuses one
// that overflows its 32-bit arithmetic. Numbers are kept as text here, so a
// copy with every exponent of more than nine significant digits zeroed
// (same length, same offsets) is parsed instead, and the numbers' text is
// taken from the original.
std::string tameExponents(std::string_view text) {
  std::string out(text);
  const auto isDigit = [&out](size_t i) {
    return i < out.size() && out[i] >= '0' && out[i] <= '9';
  };
  bool inString = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if ((c == 'e' || c == 'E') && i > 0 && isDigit(i - 1)) {
      size_t j = i + 1;
      if (j < out.size() && (out[j] == '+' || out[j] == '-')) ++j;
      const size_t start = j;
      while (j < out.size() && out[j] == '0') ++j;
      const size_t significant = j;
      while (isDigit(j)) ++j;
      if (j - significant > 9) {
        std::fill(out.begin() + start, out.begin() + j, '0');
      }
      i = j - 1;
    }
  }
  return out;
}

}  // namespace

// ---- Reading ----

// The event handler for Boost.JSON's parser: it builds the tree with an
// explicit stack of open containers, so no recursion happens here however
// deep the input nests. Afterwards it records each value's byte span.
class TreeBuilder {
 public:
  using error_code = boost::json::error_code;

  // When numbers is given, parsed text is a same-length copy of it, and
  // every number's text is taken from numbers at the same offset.
  explicit TreeBuilder(const ListStream* stream = nullptr,
                       std::string_view parsed = {},
                       std::string_view numbers = {})
      : stream_(stream), parsed_(parsed), numbers_(numbers) {}
  // The first error a streamed element's consumer returned.
  const Error& streamError() const { return streamErr_; }
  using string_view = boost::json::string_view;

  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(Value::Kind::kArray); }
  bool on_array_end(size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(Value::Kind::kObject); }
  bool on_object_end(size_t, error_code&) { return close(); }
  bool on_string_part(string_view s, size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, size_t, error_code&) {
    buf_.append(s.data(), s.size());
    Value v;
    v.kind_ = Value::Kind::kString;
    v.text_ = sanitizeUtf8(buf_);
    buf_.clear();
    return add(std::move(v));
  }
  bool on_key_part(string_view s, size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, size_t, error_code&) {
    buf_.append(s.data(), s.size());
    members_.emplace_back(sanitizeUtf8(buf_), Value());
    buf_.clear();
    if (stream_ != nullptr && open_.size() == 1) {
      const Field* f = FindField(*stream_->fields, members_.back().first);
      keyMatches_ = f != nullptr && f->key == stream_->key;
    }
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    appendNumber(s);
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code&) { return number(s); }
  bool on_uint64(uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }
  bool on_bool(bool b, error_code&) { return add(Value::Bool(b)); }
  bool on_null(error_code&) { return add(Value()); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  Value takeRoot() { return std::move(root_); }

  // Sets rawBegin/rawEnd of root and everything below it. text must be the
  // valid JSON that root was parsed from, so the walk only has to skip
  // tokens in step with the tree.
  static void markSpans(Value& root, std::string_view text);

 private:
  // Children of open containers collect on two shared stacks and move into
  // an exactly sized vector when their container closes: growing each
  // container's own vector would allocate several times per object and
  // leave most of a large document's memory as unused capacity.
  struct Open {
    Value::Kind kind;
    size_t start;
    bool streamed;  // elements go to the stream's consumer, not the tree
  };
  bool open(Value::Kind kind) {
    const bool streamed = kind == Value::Kind::kArray && stream_ != nullptr &&
                          open_.size() == 1 &&
                          open_.back().kind == Value::Kind::kObject &&
                          keyMatches_;
    if (streamed) stream_->onStart();
    open_.push_back({kind,
                     kind == Value::Kind::kArray ? items_.size() : members_.size(),
                     streamed});
    return true;
  }
  bool close() {
    const Open top = open_.back();
    open_.pop_back();
    Value v;
    v.kind_ = top.kind;
    if (top.kind == Value::Kind::kArray) {
      v.items_.reserve(items_.size() - top.start);
      std::move(items_.begin() + top.start, items_.end(),
                std::back_inserter(v.items_));
      items_.erase(items_.begin() + top.start, items_.end());
    } else {
      v.members_.reserve(members_.size() - top.start);
      std::move(members_.begin() + top.start, members_.end(),
                std::back_inserter(v.members_));
      members_.erase(members_.begin() + top.start, members_.end());
    }
    return add(std::move(v));
  }
  void appendNumber(string_view s) {
    if (numbers_.empty()) {
      num_.append(s.data(), s.size());
    } else {
      num_.append(numbers_.substr(s.data() - parsed_.data(), s.size()));
    }
  }
  bool number(string_view s) {
    appendNumber(s);
    bool ok = add(Value::Number(std::move(num_)));
    num_.clear();
    return ok;
  }
  bool add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().streamed) {
      if (!streamErr_) streamErr_ = stream_->onElement(v);
    } else if (open_.back().kind == Value::Kind::kArray) {
      items_.push_back(std::move(v));
    } else {
      members_.back().second = std::move(v);
    }
    return true;
  }

  static size_t skipSpace(std::string_view text, size_t i) {
    while (i < text.size() && IsJsonSpace(text[i])) ++i;
    return i;
  }
  // text[i] is the opening quote; returns the index after the closing one.
  static size_t skipString(std::string_view text, size_t i) {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  static size_t skipScalar(std::string_view text, size_t i) {
    if (i < text.size() && text[i] == '"') return skipString(text, i);
    while (i < text.size()) {
      const char c = text[i];
      if (IsJsonSpace(c) || c == ',' || c == ']' || c == '}' || c == ':') break;
      ++i;
    }
    return i;
  }

  const ListStream* stream_;
  std::string_view parsed_;
  std::string_view numbers_;
  bool keyMatches_ = false;
  Error streamErr_;
  std::vector<Open> open_;
  std::vector<Value> items_;
  std::vector<Value::Member> members_;
  Value root_;
  std::string buf_;
  std::string num_;
};

void TreeBuilder::markSpans(Value& root, std::string_view text) {
  struct Frame {
    Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  size_t pos = skipSpace(text, 0);
  // Marks the start of v; scalars are finished at once, containers later.
  auto enter = [&](Value& v) {
    v.rawBegin_ = pos;
    if (v.kind_ == Value::Kind::kArray || v.kind_ == Value::Kind::kObject) {
      ++pos;  // the opening bracket
      stack.push_back({&v, 0});
    } else {
      pos = skipScalar(text, pos);
      v.rawEnd_ = pos;
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    Value& v = *f.v;
    const bool isObject = v.kind_ == Value::Kind::kObject;
    const size_t count = isObject ? v.members_.size() : v.items_.size();
    pos = skipSpace(text, pos);
    if (f.next == count) {
      ++pos;  // the closing bracket
      v.rawEnd_ = pos;
      stack.pop_back();
      continue;
    }
    if (f.next > 0) pos = skipSpace(text, pos + 1);  // the comma
    const size_t index = f.next++;
    if (isObject) {
      pos = skipSpace(text, skipString(text, pos));
      pos = skipSpace(text, pos + 1);  // the colon
      enter(v.members_[index].second);
    } else {
      enter(v.items_[index]);
    }
  }
}

namespace {

Error parseError(const boost::json::error_code& ec, std::string_view text,
                 size_t at) {
  namespace bj = boost::json;
  if (ec == bj::error::incomplete) {
    return Errorf("unexpected end of JSON input");
  }
  if (ec == bj::error::too_deep) return Errorf("exceeded max depth");
  if (ec == bj::error::exponent_overflow) {
    return Errorf("number exponent out of range at offset %d", at);
  }
  if (at >= text.size()) return Errorf("unexpected end of JSON input");
  return Errorf("invalid character %s at offset %d", describeChar(text[at]),
                at);
}

Result<Value> parseTree(std::string_view text, const ListStream* stream,
                        std::string_view numbers = {}) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_comments = false;
  opts.allow_trailing_commas = false;
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> parser(opts, stream, text, numbers);
  boost::json::error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::exponent_overflow && numbers.empty()) {
    const std::string tamed = tameExponents(text);
    return parseTree(tamed, stream, text);
  }
  if (ec) return parseError(ec, text, used);
  const size_t end = [&] {
    size_t i = used;
    while (i < text.size() && IsJsonSpace(text[i])) ++i;
    return i;
  }();
  if (end < text.size()) {
    return Errorf("invalid character %s after top-level value at offset %d",
                  describeChar(text[end]), end);
  }
  if (parser.handler().streamError()) return parser.handler().streamError();
  Value root = parser.handler().takeRoot();
  // Spans follow the tree in step with the text, which streamed elements
  // have left.
  if (stream == nullptr) TreeBuilder::markSpans(root, text);
  return root;
}

}  // namespace

static Result<Value> parseWith(std::string_view text, const ListStream* stream);

Result<Value> Parse(std::string_view text) { return parseWith(text, nullptr); }

Result<Value> ParseStreamingList(std::string_view text, const ListStream& stream) {
  return parseWith(text, &stream);
}

static Result<Value> parseWith(std::string_view text, const ListStream* stream) {
  const std::optional<std::string> rewritten = replaceLoneSurrogates(text);
  const std::string_view input = rewritten ? *rewritten : text;
  // Boost.JSON and the standard containers throw only on exhausted memory;
  // this is the one place that turns that into an error.
  try {
    return parseTree(input, stream);
  } catch (const std::bad_alloc&) {
    return Errorf("out of memory while reading JSON");
  } catch (const std::exception& e) {
    return Errorf("reading JSON: %s", e.what());
  }
}

}  // namespace vault::json
