// The HTTP client a program makes once per run for its server calls, and
// names in the Context of each one (context.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/warning.h"
#include "internal/port/paths.h"

namespace vault {

class HttpClient;  // http.h

// What a transport error wraps when the server did not answer in time:
// the caller's deadline passed, or the exchange limit did. Callers tell
// a server that hangs from one that refuses by these.
inline const Error kDeadlineExceeded =
    Error::Sentinel("context deadline exceeded");
inline const Error kExchangeTimedOut = Error::Sentinel("Timeout was reached");

// Whether err says the server did not answer in time (either of the above).
bool IsTimeout(const Error& err);

// The limit of one exchange (connect, send, wait, read), as shipped.
inline constexpr std::chrono::seconds kExchangeLimit{30};

// Certificates the user trusts besides the system's: a file or a
// directory, and the setting that named it, for the messages.
struct TrustedRoots {
  std::string setting;  // "KS_CA_FILE", "SSL_CERT_FILE", "SSL_CERT_DIR"
  std::string path;
};

struct HttpClientOptions {
  // An exchange, redirects included, that takes longer fails.
  std::chrono::steady_clock::duration exchangeLimit = kExchangeLimit;
  // Told, once for the life of the client, when a request goes by plain
  // http to a host other than loopback: the auth key of a login would
  // travel unencrypted. Empty: not told.
  WarningSink warn;
  // PEM files of further trusted certificates (a private CA, a self-signed
  // server), trusted besides the system's store, not instead of it; a file
  // that cannot be read or holds no certificate fails every exchange,
  // naming its setting. caDir: a directory of certificates in OpenSSL's
  // hashed layout, on libcurl's CA path (several joined by ':').
  std::vector<TrustedRoots> caFiles;
  std::optional<TrustedRoots> caDir;
};

// Adds the roots env names to options: KS_CA_FILE, then the conventional
// SSL_CERT_FILE, as files, and SSL_CERT_DIR as the directory. A variable
// that is set but empty counts as unset.
void AddTrustFromEnv(HttpClientOptions& options, const GetEnv& env);

// The libcurl client. A certificate it cannot verify fails the exchange
// with a cause that names the host, says why (self-signed, expired, an
// unknown issuer, another host's name) and how to trust it. It keeps its
// connections for reuse by later calls, and loads libcurl only at its first
// exchange, so that a run that never calls a server never loads it nor the
// libraries it needs; when libcurl cannot be loaded, every exchange fails with
// the reason. Shared rather than unique so that its owner needs no complete
// HttpClient type.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options);

}  // namespace vault
