#include "cmd/ks-mcp/site_filter.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/vault/site.h"

namespace ksmcp {
namespace {

using vault::Entry;
using vault::Result;
using vault::SiteMatch;

// The origin part of a page address: the scheme (https when none is
// written) and the authority, without what follows it. User information
// is kept, so that ParseOrigin refuses it rather than match the host
// after an "@" that a hostile page put there.
std::string originOf(std::string_view url) {
  url = vault::TrimSpace(url);
  const size_t sep = url.find("://");
  const std::string scheme =
      sep == std::string_view::npos ? "https" : std::string(url.substr(0, sep));
  std::string_view rest =
      sep == std::string_view::npos ? url : url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  return scheme + "://" + std::string(rest);
}

}  // namespace

Result<std::vector<Entry>> EntriesOfSite(std::vector<Entry> entries,
                                         std::string_view pageURL) {
  Result<vault::Origin> page = vault::ParseOrigin(originOf(pageURL));
  if (!page.ok()) return vault::Errorf("argument \"url\": %w", page.error());
  struct matched {
    Entry* entry;
    SiteMatch match;
  };
  std::vector<matched> found;
  for (Entry& e : entries) {
    Result<SiteMatch> m = vault::MatchSite(*page, e.URL);
    if (!m.ok()) return m.error();
    if (*m != SiteMatch::kNone) found.push_back({&e, *m});
  }
  std::stable_sort(
      found.begin(), found.end(),
      [](const matched& a, const matched& b) { return a.match > b.match; });
  std::vector<Entry> out;
  out.reserve(found.size());
  for (const matched& f : found) out.push_back(std::move(*f.entry));
  return out;
}

}  // namespace ksmcp
