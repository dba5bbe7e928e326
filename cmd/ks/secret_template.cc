#include "cmd/ks/secret_template.h"

#include <algorithm>

#include "cmd/ks/reference.h"

namespace ks {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

vault::Result<std::vector<TemplatePiece>> ParseTemplate(std::string_view text) {
  std::vector<TemplatePiece> pieces;
  // Lines are counted up to positions that only grow, so the whole text is
  // counted once.
  int64_t line = 1;
  size_t counted = 0;
  auto lineAt = [&](size_t pos) {
    line += std::count(text.begin() + counted, text.begin() + pos, '\n');
    counted = pos;
    return line;
  };
  size_t literalStart = 0;
  for (size_t at = 0; (at = text.find(kOpen, at)) != std::string_view::npos;) {
    size_t inner = at + kOpen.size();
    while (inner < text.size() && isBlank(text[inner])) ++inner;
    if (!IsReference(text.substr(inner))) {
      // Not ours: the braces are text, and the scan goes on after the first.
      at += 1;
      continue;
    }
    // Only the bytes up to the close are looked at for a line end, so many
    // references on one long line still cost one pass.
    const size_t close = text.find(kClose, inner);
    if (close == std::string_view::npos ||
        text.substr(inner, close - inner).find('\n') !=
            std::string_view::npos) {
      return vault::Errorf("line %d: a reference without \"}}\" on its line",
                           lineAt(at));
    }
    if (at > literalStart) {
      pieces.push_back(
          {text.substr(literalStart, at - literalStart), false, lineAt(at)});
    }
    pieces.push_back(
        {trimmed(text.substr(inner, close - inner)), true, lineAt(at)});
    at = literalStart = close + kClose.size();
  }
  if (literalStart < text.size()) {
    pieces.push_back({text.substr(literalStart), false, lineAt(literalStart)});
  }
  return pieces;
}

}  // namespace ks
