// The same-site rule: origins and stored URLs read, and compared by the
// registrable domains of their hosts (site_internal.h gives them).
#include "internal/vault/site.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/unicode.h"
#include "internal/port/ip_address.h"
#include "internal/vault/site_internal.h"

namespace vault {
namespace {

int defaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// A host name's characters: letters, digits, '-' and '_' in labels that
// dots separate, and any byte beyond ASCII (an international name). Lower
// cases it and drops one trailing dot; false for anything else.
bool normalHostName(std::string& host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.front() == '.') return false;
  char prev = 0;
  for (char& c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || u >= 0x80;
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return true;
}

// host[:port] of an authority without user information; nullopt when it
// names no valid host or port.
std::optional<Origin> readHostPort(std::string_view hostPort,
                                   std::string_view scheme) {
  Origin o;
  o.scheme = std::string(scheme);
  o.port = defaultPort(scheme);
  std::string_view portText;
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string inside(hostPort.substr(1, close - 1));
    // One spelling for each address, as browsers write it.
    std::optional<std::string> canonical = CanonicalIPv6(inside);
    if (!canonical) return std::nullopt;
    o.host = "[" + *canonical + "]";
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    const size_t colon = hostPort.find(':');
    o.host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) portText = hostPort.substr(colon + 1);
    if (!normalHostName(o.host)) return std::nullopt;
  }
  if (!portText.empty()) {
    int port = 0;
    const auto [end, ec] = std::from_chars(
        portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() ||
        port < 1 || port > 65535) {
      return std::nullopt;
    }
    o.port = port;
  }
  return o;
}

// The scheme before "://" in lower case, if the text starts with one.
std::optional<std::string> schemeOf(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9' && &c != &scheme[0]) || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

// The origin a stored URL names, https when it names no scheme; nullopt for
// a URL of another scheme or one without a valid host.
std::optional<Origin> readEntryURL(std::string_view url) {
  url = TrimSpace(url);
  std::optional<std::string> scheme = schemeOf(url);
  std::string_view rest = url;
  if (scheme) {
    if (*scheme != "http" && *scheme != "https") return std::nullopt;
    rest.remove_prefix(scheme->size() + 3);
  }
  const size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return readHostPort(authority, scheme ? std::string_view(*scheme) : "https");
}

// What a host shares with the other hosts of its site: its registrable
// domain, or the host itself where it has none.
Result<std::string> siteOf(const std::string& host) {
  if (host.starts_with('[') || IsIPv4Address(host) || host == "localhost" ||
      host.ends_with(".localhost")) {
    return host;
  }
  Result<std::optional<std::string>> domain = registrableDomain(host);
  if (!domain.ok()) return domain.error();
  return domain->value_or(host);
}

}  // namespace

Result<Origin> ParseOrigin(std::string_view text) {
  std::optional<std::string> scheme = schemeOf(text);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return Errorf("origin %q is not http or https", text);
  }
  std::string_view rest = text.substr(scheme->size() + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#\\@") != std::string_view::npos) {
    return Errorf("origin %q has more than a scheme, host and port", text);
  }
  std::optional<Origin> o = readHostPort(rest, *scheme);
  if (!o) return Errorf("origin %q has no valid host and port", text);
  return std::move(*o);
}

Result<SiteMatch> MatchSite(const Origin& page, std::string_view entryURL) {
  std::optional<Origin> entry = readEntryURL(entryURL);
  // A URL without a scheme reads as https, so an http page never matches it.
  if (!entry || entry->scheme != page.scheme) return SiteMatch::kNone;
  if (entry->host == page.host) {
    return entry->port == page.port ? SiteMatch::kSameHost
                                    : SiteMatch::kSameSite;
  }
  Result<std::string> pageSite = siteOf(page.host);
  if (!pageSite.ok()) return pageSite.error();
  Result<std::string> entrySite = siteOf(entry->host);
  if (!entrySite.ok()) return entrySite.error();
  return *pageSite == *entrySite ? SiteMatch::kSameSite : SiteMatch::kNone;
}

}  // namespace vault
