// Where there is no Public Suffix List (Windows), sites cannot be told
// apart safely, so finding by site says so rather than guess.
#include "cmd/ks-mcp/site_filter.h"

namespace ksmcp {

vault::Result<std::vector<vault::Entry>> EntriesOfSite(
    std::vector<vault::Entry>, std::string_view) {
  return vault::Errorf(
      "finding entries by \"url\" needs the Public Suffix List, which this "
      "system does not have; use \"tag\" or list_entries");
}

}  // namespace ksmcp
