// find_entries by site: which entries belong to the site of a page the
// assistant names, by the rule the browser extension fills by.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/vault/records.h"

namespace ksmcp {

// The entries whose URL belongs to the site of pageURL (see MatchSite):
// those of the page's own host and port first, then the rest of its site,
// each group in the order given; the others are dropped. pageURL is a web
// address, "https://login.example.com/path?q" say, whose path, query and
// fragment do not count; one without a scheme counts as https. An error
// naming the argument when pageURL is no http or https address, or when
// the Public Suffix List cannot be loaded.
vault::Result<std::vector<vault::Entry>> EntriesOfSite(
    std::vector<vault::Entry> entries, std::string_view pageURL);

}  // namespace ksmcp
