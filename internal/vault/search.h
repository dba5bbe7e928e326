// Searching entries by a piece of text, the one rule shared by the tool
// server's list_entries and the command line's find, and filtering them by
// tag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/vault/records.h"

namespace vault {

// The entries, in their order, whose name, URL, username and tags joined by
// single spaces contain query, both lower-cased (simple Unicode mapping).
// An empty query keeps every entry. Notes, fields and passwords are never
// searched.
std::vector<Entry> MatchingEntries(std::vector<Entry> entries,
                                   std::string_view query);

// The tags as the joined texts that MatchingEntries searches end with
// them: each after one space ("" for none).
std::string SearchedTags(const std::vector<std::string>& tags);

// Whether an entry with these texts is one MatchingEntries keeps for a
// query whose Lower is loweredQuery (not empty); tags as SearchedTags gives
// them.
bool TextsMatch(std::string_view name, std::string_view url,
                std::string_view username, std::string_view tags,
                std::string_view loweredQuery);

// The entries, in their order, that carry tag (see HasTag). The others are
// wiped and dropped.
std::vector<Entry> TaggedEntries(std::vector<Entry> entries,
                                 std::string_view tag);

}  // namespace vault
