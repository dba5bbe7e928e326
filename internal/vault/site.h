// Which stored URLs belong to the site of a web page: the one rule that
// decides what a browser page may be offered, so that a password saved for
// one site never goes to a look-alike of it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vault {

// A page's origin as a browser names it.
struct Origin {
  std::string scheme;  // "http" or "https"
  // Lower case, without a trailing dot; an IPv6 address keeps its brackets.
  std::string host;
  int port = 0;  // the scheme's default when the origin names none
};

// Reads an origin as browsers write one: "http://" or "https://", a host
// and an optional port, and at most a "/" after them. Anything else (a
// path, user information, another scheme, a malformed host or port) is an
// error naming what is wrong.
Result<Origin> ParseOrigin(std::string_view origin);

// How a stored URL fits a page, best last.
enum class SiteMatch { kNone, kSameSite, kSameHost };

// Whether the entry's URL belongs to the page's site, and how closely.
//
// The site of a host is its registrable domain (the public suffix it ends
// in, from the Public Suffix List, and the one label before it), so that
// "login.example.co.uk" and "www.example.co.uk" share a site while
// "github.com.evil.example" and "evilgithub.com" are not "github.com". An
// IP address, "localhost" (and names under it) and a host that is itself a
// public suffix have no registrable domain: they match only themselves.
// The scheme must fit too: an https page matches https URLs and URLs
// without a scheme (which count as https), an http page only http URLs, so
// that what was saved for a secure page never goes to one served in clear.
// Ports do not change the site; kSameHost needs the same host and port.
// A URL that names no http(s) host at all matches nothing.
//
// The Public Suffix List comes from libpsl, loaded at the first call; an
// error when it cannot be loaded.
Result<SiteMatch> MatchSite(const Origin& page, std::string_view entryURL);

}  // namespace vault
