/*
 * Narrows a list of entries by a piece of text or by a tag. Both filters take the list by value
 * and pass it to keepIf, which moves the kept entries to a new list; the rest die with the old
 * one, and their secrets wipe themselves. A text search lowers the query once, then compares it
 * with the joined texts of each entry.
 */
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
    // The test runs before the move, as a moved entry has nothing left to match. Order is kept.
    if (keep(e)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string SearchedTags(const std::vector<std::string>& tags) {
  size_t size = 0;
  // One space before each tag: "a" and "bc" give " a bc", 2 + 3 = 5 bytes.
  for (const std::string& t : tags) size += 1 + t.size();
  std::string out;
  out.reserve(size);
  for (const std::string& t : tags) out.append(" ").append(t);
  return out;
}

bool TextsMatch(std::string_view name, std::string_view url,
                std::string_view username, std::string_view tags,
                std::string_view loweredQuery) {
  // Joined, so a query may span the boundary ("hub bob" finds GitHub's
  // user bob), as the tool server has always matched.
  std::string joined;
  // The 2 counts the spaces around url, added even when a text is empty; tags bring their own.
  joined.reserve(name.size() + url.size() + username.size() + 2 + tags.size());
  joined.append(name).append(" ").append(url).append(" ").append(username);
  joined.append(tags);
  bool ascii = true;
  for (char c : joined) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return Lower(joined).find(loweredQuery) != std::string::npos;
  // Lower maps ASCII as this does; the rest of Unicode takes its tables.
  for (char& c : joined) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return joined.find(loweredQuery) != std::string::npos;
}

std::vector<Entry> MatchingEntries(std::vector<Entry> entries,
                                   std::string_view query) {
  const std::string lowered = Lower(query);
  // An empty query returns the list whole, so TextsMatch never gets one from here.
  if (lowered.empty()) return entries;
  return keepIf(entries, [&lowered](const Entry& e) {
    return TextsMatch(e.Name, e.URL, e.Username, SearchedTags(e.Tags), lowered);
  });
}

std::vector<Entry> TaggedEntries(std::vector<Entry> entries,
                                 std::string_view tag) {
  return keepIf(entries, [tag](const Entry& e) { return HasTag(e.Tags, tag); });
}

}  // namespace vault
