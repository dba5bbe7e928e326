// The HTTP layer of the sync client: one request out, one reply in. The
// interface lets synchronisation be tested against an in-process fake; the
// real client (http.cc, the only file that includes libcurl) is made by the
// program (client.h). Library-internal: the programs never include it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sync/client.h"

namespace vault {

// A reply body is read up to this many bytes; the rest is not read and
// causes no error of its own.
inline constexpr size_t kMaxReplyBytes = 64 << 20;
static_assert(kMaxReplyBytes == 67'108'864);

struct HttpRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;     // complete, query included
  // Sent as "Authorization: Bearer <token>" when not empty.
  std::string token;
  // The request body with its length known in advance; none for nullopt.
  std::optional<std::string> body;
  // Further headers, each sent as "name: value"; none holds a CR or LF
  // (a request with one fails before anything is sent).
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // at most kMaxReplyBytes
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and reads the reply. A transport failure (the request
  // cannot be built, no connection, TLS, the exchange limit, ctx's deadline,
  // too many redirects) is an error in the form
  // `Post "<url>": <cause>`, with "context deadline exceeded" as the cause
  // once ctx's deadline has passed (kDeadlineExceeded) and libcurl's
  // "Timeout was reached" once the exchange limit has (kExchangeTimedOut). A
  // failure while the reply body is being read is not an error: the bytes read
  // so far are the body; but a time limit (ctx's deadline or the exchange
  // limit) that ends the reading is.
  virtual Result<HttpResponse> Do(const Context& ctx,
                                  const HttpRequest& req) = 0;
};

// The transport error form: the method with only its first letter in
// capitals, the URL in double quotes, then the cause.
Error TransportError(std::string_view method, std::string_view url,
                     std::string_view cause);
// The same with a cause that callers check for (kDeadlineExceeded,
// kExchangeTimedOut), kept reachable by Is.
Error TransportError(std::string_view method, std::string_view url,
                     const Error& cause);

}  // namespace vault
