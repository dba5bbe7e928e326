#include "internal/vault/search.h"

#include <string>
#include <utility>

#include "internal/base/unicode.h"

namespace vault {

std::vector<Entry> MatchingEntries(std::vector<Entry> entries,
                                   std::string_view query) {
  const std::string lowered = Lower(query);
  if (lowered.empty()) return entries;
  std::vector<Entry> out;
  for (Entry& e : entries) {
    // Joined, so a query may span the boundary ("hub bob" finds GitHub's
    // user bob), as the tool server has always matched.
    const std::string haystack = Lower(e.Name + " " + e.URL + " " + e.Username);
    if (haystack.find(lowered) != std::string::npos) {
      out.push_back(std::move(e));
    } else {
      WipeItem(e);
    }
  }
  return out;
}

}  // namespace vault
