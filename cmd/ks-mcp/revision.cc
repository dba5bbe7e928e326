#include "cmd/ks-mcp/revision.h"

#include <array>
#include <utility>

namespace ksmcp {
namespace {

constexpr std::array<std::pair<Revision, std::string_view>, 5> kNames = {{
    {Revision::k20241105, "2024-11-05"},
    {Revision::k20250326, "2025-03-26"},
    {Revision::k20250618, "2025-06-18"},
    {Revision::k20251125, "2025-11-25"},
    {Revision::k20260728, "2026-07-28"},
}};

}  // namespace

std::optional<Revision> ParseRevision(std::string_view text) {
  for (const auto& [r, name] : kNames) {
    if (name == text) return r;
  }
  return std::nullopt;
}

std::string_view RevisionName(Revision r) {
  for (const auto& [rev, name] : kNames) {
    if (rev == r) return name;
  }
  return kNames[0].second;
}

}  // namespace ksmcp
