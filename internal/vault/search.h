// Searching entries by a piece of text, the one rule shared by the tool
// server's list_entries and the command line's find.
#pragma once

#include <string_view>
#include <vector>

#include "internal/vault/records.h"

namespace vault {

// The entries, in their order, whose name, URL and username joined by
// single spaces contain query, both lower-cased (simple Unicode mapping).
// An empty query keeps every entry. Notes and passwords are never searched.
std::vector<Entry> MatchingEntries(std::vector<Entry> entries,
                                   std::string_view query);

// Whether an entry with these texts is one MatchingEntries keeps for a
// query whose Lower is loweredQuery (not empty).
bool TextsMatch(std::string_view name, std::string_view url,
                std::string_view username, std::string_view loweredQuery);

}  // namespace vault
