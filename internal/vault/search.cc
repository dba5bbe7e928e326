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
    if (TextsMatch(e.Name, e.URL, e.Username, lowered)) {
      out.push_back(std::move(e));
    } else {
      WipeItem(e);
    }
  }
  return out;
}

bool TextsMatch(std::string_view name, std::string_view url,
                std::string_view username, std::string_view loweredQuery) {
  // Joined, so a query may span the boundary ("hub bob" finds GitHub's
  // user bob), as the tool server has always matched.
  std::string joined;
  joined.reserve(name.size() + url.size() + username.size() + 2);
  joined.append(name).append(" ").append(url).append(" ").append(username);
  bool ascii = true;
  for (char c : joined) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return Lower(joined).find(loweredQuery) != std::string::npos;
  // Lower maps ASCII as this does; the rest of Unicode takes its tables.
  for (char& c : joined) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return joined.find(loweredQuery) != std::string::npos;
}

}  // namespace vault
