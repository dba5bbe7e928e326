// The HTTP client a program makes once per run for its server calls, and
// names in the Context of each one (context.h).
#pragma once

#include <chrono>
#include <memory>

#include "internal/base/warning.h"

namespace vault {

class HttpClient;  // http.h

// The limit of one exchange (connect, send, wait, read), as shipped.
inline constexpr std::chrono::seconds kExchangeLimit{30};

struct HttpClientOptions {
  // An exchange, redirects included, that takes longer fails.
  std::chrono::steady_clock::duration exchangeLimit = kExchangeLimit;
  // Told, once for the life of the client, when a request goes by plain
  // http to a host other than loopback: the auth key of a login would
  // travel unencrypted. Empty: not told.
  WarningSink warn;
};

// The libcurl client. It keeps its connections for reuse by later calls,
// and loads libcurl only at its first exchange, so that a run that never
// calls a server never loads it nor the libraries it needs; when libcurl
// cannot be loaded, every exchange fails with the reason. Shared rather
// than unique so that its owner needs no complete HttpClient type.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options);

}  // namespace vault
