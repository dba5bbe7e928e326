#include "internal/vault/search.h"

#include <string>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/vault/tags.h"

namespace vault {
namespace {

template <typename Keep>
std::vector<Entry> keepIf(std::vector<Entry>& entries, Keep keep) {
  std::vector<Entry> out;
  for (Entry& e : entries) {
    if (keep(e)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<Entry> MatchingEntries(std::vector<Entry> entries,
                                   std::string_view query) {
  const std::string lowered = Lower(query);
  if (lowered.empty()) return entries;
  return keepIf(entries, [&lowered](const Entry& e) {
    // Joined, so a query may span the boundary ("hub bob" finds GitHub's
    // user bob), as the tool server has always matched.
    std::string haystack = e.Name + " " + e.URL + " " + e.Username;
    for (const std::string& t : e.Tags) haystack += " " + t;
    return Lower(haystack).find(lowered) != std::string::npos;
  });
}

std::vector<Entry> TaggedEntries(std::vector<Entry> entries,
                                 std::string_view tag) {
  return keepIf(entries, [tag](const Entry& e) { return HasTag(e.Tags, tag); });
}

}  // namespace vault
