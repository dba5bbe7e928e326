// call: the one request primitive of the sync client, on top of the HTTP
// client its Context names.
#include <chrono>
#include <string>

#include "internal/sync/http.h"
#include "internal/base/secret.h"
#include "internal/sync/sync_internal.h"
#include "internal/base/unicode.h"

namespace vault {
namespace {

// Wipes a string on every path out of a scope. The HTTP client's interface,
// which libcurl and the test doubles implement, hands bodies and tokens over
// as std::string, so they are wiped by hand once used.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { WipeString(s); }
};

// The same for a request's token and body.
struct WipeRequestOnExit {
  HttpRequest& r;
  ~WipeRequestOnExit() {
    WipeString(r.token);
    if (r.body) WipeString(*r.body);
  }
};

}  // namespace

CallResult callRaw(const Context& ctx, std::string_view method,
                   const std::string& url, std::string_view token,
                   std::optional<std::string> body,
                   const ReplyDecoder* decode) {
  HttpRequest req{std::string(method), url, std::string(token),
                  std::move(body)};
  // The request's copies, made as the client's interface takes them.
  WipeRequestOnExit wipeRequest{req};
  if (ctx.http == nullptr) {
    return {0, TransportError(method, url, "no HTTP client")};
  }
  Result<HttpResponse> resp = ctx.http->Do(ctx, req);
  if (!resp.ok()) return {0, resp.error()};
  // A login reply holds the bearer token.
  WipeOnExit wipeReply{resp->body};
  const int status = resp->status;
  if (status < 300) {
    if (decode == nullptr) return {status, Error()};
    return {status, (*decode)(resp->body)};
  }
  // The body is the server's text: it reaches a terminal in the error.
  return {status, Errorf("%s %s: %d %s", method, url, status,
                         ServerText(TrimSpace(resp->body)))};
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vault
