#include "internal/base/error.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/unicode.h"

namespace vault {

class ErrorBuilder {
 public:
  static Error make(std::string msg, const Error* cause) {
    Error e;
    e.set_ = true;
    e.msg_ = std::move(msg);
    if (cause != nullptr) e.cause_ = std::make_shared<const Error>(*cause);
    return e;
  }
  static void setId(Error& e) { e.id_ = std::make_shared<const char>('!'); }
};

Error Error::Sentinel(std::string message) {
  Error e = ErrorBuilder::make(std::move(message), nullptr);
  ErrorBuilder::setId(e);
  return e;
}

bool Is(const Error& err, const Error& sentinel) {
  if (!sentinel.id_) return false;
  for (const Error* e = &err; e != nullptr && *e; e = e->cause()) {
    if (e->id_ == sentinel.id_) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    if (r == kReplacementChar && d.width == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          char buf[16];
          if (r < ' ' || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
        }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

namespace fmt_internal {
namespace {

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).width) ++n;
  return n;
}

// Formats and reports the wrapped error, if any, through *cause.
std::string render(std::string_view format, const std::vector<Arg>& args,
                   const Error** cause) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    ++i;
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false;
    size_t width = 0;
    if (format[i] == '-') left = true, ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i] - '0');
      ++i;
    }
    if (i == format.size()) break;
    const char verb = format[i];
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    std::string piece;
    switch (a.kind) {
      case Arg::Kind::kText:
        piece = verb == 'q' ? Quote(a.text) : std::string(a.text);
        break;
      case Arg::Kind::kInt:
        piece = std::to_string(a.num);
        break;
      case Arg::Kind::kError:
        assert(*a.err && "wrapping an empty error");
        piece = a.err->message();
        if (verb == 'w' && cause != nullptr) *cause = a.err;
        break;
    }
    const size_t n = runeCount(piece);
    if (n < width && !left) out.append(width - n, ' ');
    out += piece;
    if (n < width && left) out.append(width - n, ' ');
  }
  return out;
}

}  // namespace

Error format(std::string_view format, const std::vector<Arg>& args) {
  const Error* cause = nullptr;
  std::string msg = render(format, args, &cause);
  return ErrorBuilder::make(std::move(msg), cause);
}

std::string formatText(std::string_view format, const std::vector<Arg>& args) {
  return render(format, args, nullptr);
}

}  // namespace fmt_internal

Error Wrap(const Error& err, std::string_view context) {
  return Errorf("%s: %w", context, err);
}

std::string ErrnoText(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(s[0]));
  return s;
}

void ResultMisuse(const char* what) {
  std::fprintf(stderr, "fatal: a failed result was read as a value: %s\n",
               what);
  std::abort();
}

void Fatal(const char* what) {
  std::fputs("fatal: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace vault
