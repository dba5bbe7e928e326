// call: the one request primitive of the sync client, on top of the shared
// HTTP client.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/vault/http.h"
#include "internal/vault/secret.h"
#include "internal/vault/sync_internal.h"
#include "internal/vault/unicode.h"

namespace vault {
namespace {

// 1 when KS_TEST_TIME_SCALE is unset or not a positive number.
double timeScale() {
  const char* env = std::getenv("KS_TEST_TIME_SCALE");
  if (env == nullptr || *env == '\0') return 1;
  const std::string_view text(env);
  double scale = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), scale);
  if (ec != std::errc() || end != text.data() + text.size() || !(scale > 0)) {
    return 1;
  }
  return scale;
}

// Wipes a string on every path out of a scope.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { WipeString(s); }
};

}  // namespace

std::chrono::steady_clock::duration ScaledLimit(
    std::chrono::steady_clock::duration shipped) {
  static const double scale = timeScale();
  if (scale == 1) return shipped;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      shipped * scale);
}

CallResult callRaw(const Context& ctx, std::string_view method,
                   const std::string& url, std::string_view token,
                   std::optional<std::string> body,
                   const ReplyDecoder* decode) {
  HttpRequest req{std::string(method), url, std::string(token),
                  std::move(body)};
  HttpClient& client = ctx.http != nullptr ? *ctx.http : SharedHttpClient();
  Result<HttpResponse> resp = client.Do(ctx, req);
  WipeString(req.token);
  if (req.body) WipeString(*req.body);
  if (!resp.ok()) return {0, resp.error()};
  // A login reply holds the bearer token.
  WipeOnExit wipeReply{resp->body};
  const int status = resp->status;
  if (status < 300) {
    if (decode == nullptr) return {status, Error()};
    return {status, (*decode)(resp->body)};
  }
  return {status,
          Errorf("%s %s: %d %s", method, url, status, TrimSpace(resp->body))};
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
