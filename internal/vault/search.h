// Searching entries by a piece of text, the one rule shared by the tool
// server's list_entries and the command line's find, and filtering them by
// tag.
#pragma once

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

// The entries, in their order, that carry tag (see HasTag). The others are
// wiped and dropped.
std::vector<Entry> TaggedEntries(std::vector<Entry> entries,
                                 std::string_view tag);

}  // namespace vault
