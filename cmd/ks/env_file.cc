#include "cmd/ks/env_file.h"

namespace ks {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::string_view unquoted(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
      v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

bool IsVariableName(std::string_view name) {
  if (name.empty() || !isLetter(name[0])) return false;
  for (char c : name) {
    if (!isLetter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

vault::Result<std::vector<EnvAssignment>> ParseEnvFile(std::string_view text) {
  std::vector<EnvAssignment> out;
  int64_t line = 0;
  while (!text.empty()) {
    ++line;
    const size_t lf = text.find('\n');
    std::string_view l = text.substr(0, lf);
    text =
        lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    l = trimmed(l);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export") && l.size() > 6 && isBlank(l[6])) {
      l = trimmed(l.substr(6));
    }
    const size_t eq = l.find('=');
    const std::string_view name =
        trimmed(l.substr(0, eq == std::string_view::npos ? 0 : eq));
    if (eq == std::string_view::npos || !IsVariableName(name)) {
      return vault::Errorf("line %d: not NAME=VALUE", line);
    }
    out.push_back({std::string(name),
                   vault::SecretString(unquoted(trimmed(l.substr(eq + 1)))),
                   line});
  }
  return out;
}

}  // namespace ks
