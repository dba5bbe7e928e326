#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "cmd/ks/commands.h"

namespace ks {
namespace {

inline const char* kParseError = "parse error";
inline const char* kRangeError = "value out of range";

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Reads a signed 64-bit integer with an optional sign and a base prefix
// (0x, 0o, 0b, or a leading 0 for octal); underscores may separate digits
// when a prefix is used. Returns the failure reason on error.
struct IntParse {
  int64_t value = 0;
  const char* err = nullptr;
};
IntParse parseInt(std::string_view s) {
  IntParse r;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  if (s.empty() && !(prefixed && base == 8)) return {0, kParseError};
  uint64_t acc = 0;
  bool overflow = false;
  // Underscores may separate digits, or follow the prefix, only when a
  // base prefix was given; never two in a row and never at the end.
  char prev = '_';
  for (size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '_') {
      if (!prefixed || (prev == '_' && k > 0)) return {0, kParseError};
      prev = c;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return {0, kParseError};
    if (acc > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    acc = acc * base + d;
    prev = c;
  }
  if (!s.empty() && s.back() == '_') return {0, kParseError};
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || acc > limit) return {0, kRangeError};
  r.value = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return r;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
      s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::Text(const std::string& name, std::string def, std::string help) {
  flags_[name] = Flag{Kind::kText, std::move(help), std::move(def)};
}
void FlagSet::Int(const std::string& name, int64_t def, std::string help) {
  flags_[name] = Flag{Kind::kInt, std::move(help), "", def};
}
void FlagSet::Bool(const std::string& name, bool def, std::string help) {
  flags_[name] = Flag{Kind::kBool, std::move(help), "", 0, def};
}
void FlagSet::List(const std::string& name, std::string help) {
  flags_[name] = Flag{Kind::kList, std::move(help)};
}

const std::string& FlagSet::text(const std::string& name) const {
  return flags_.at(name).text;
}
int64_t FlagSet::integer(const std::string& name) const {
  return flags_.at(name).num;
}
bool FlagSet::on(const std::string& name) const { return flags_.at(name).on; }
const std::vector<std::string>& FlagSet::list(const std::string& name) const {
  return flags_.at(name).items;
}

void FlagSet::printUsage(std::ostream& err) const {
  err << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    err << "  -" << name;
    if (f.kind == Kind::kText || f.kind == Kind::kList) err << " string";
    if (f.kind == Kind::kInt) err << " int";
    err << "\n    \t" << f.help << "\n";
  }
}

Error FlagSet::fail(std::ostream& err, const std::string& message) const {
  err << message << "\n";
  printUsage(err);
  return kFlagError;
}

Error FlagSet::set(Flag& f, const std::string& name, const std::string& value,
                   std::ostream& err) {
  if (f.kind == Kind::kText) {
    f.text = value;
    return Error();
  }
  if (f.kind == Kind::kList) {
    f.items.push_back(value);
    return Error();
  }
  IntParse p = parseInt(value);
  if (p.err != nullptr) {
    return fail(err, vault::Sprintf("invalid value %q for flag -%s: %s", value,
                                    name, p.err));
  }
  f.num = p.value;
  return Error();
}

Result<Args> FlagSet::Parse(const Args& words, std::ostream& err) {
  size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') break;
    size_t dashes = 1;
    if (w[1] == '-') {
      dashes = 2;
      if (w.size() == 2) {  // a lone "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = w.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(err, "bad flag syntax: " + w);
    }
    ++i;
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        printUsage(err);
        return kHelpShown;
      }
      return fail(err, "flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (!value) {
        f.on = true;
        continue;
      }
      std::optional<bool> b = parseBool(*value);
      if (!b) {
        return fail(err, vault::Sprintf("invalid boolean value %q for -%s: %s",
                                        *value, name, kParseError));
      }
      f.on = *b;
      continue;
    }
    if (!value) {
      if (i == words.size()) return fail(err, "flag needs an argument: -" + name);
      value = words[i++];
    }
    Error e = set(f, name, *value, err);
    if (e) return e;
  }
  return Args(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

Result<Args> parse(FlagSet& fs, const Args& words, std::ostream& err) {
  Args positional;
  Args rest = words;
  while (!rest.empty()) {
    Result<Args> left = fs.Parse(rest, err);
    if (!left.ok()) return left.error();
    rest = std::move(*left);
    if (!rest.empty()) {
      positional.push_back(std::move(rest.front()));
      rest.erase(rest.begin());
    }
  }
  return positional;
}

}  // namespace ks
