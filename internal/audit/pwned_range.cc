#include "internal/audit/pwned_range.h"

#include <cctype>
#include <charconv>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/sync/http.h"

namespace vault {
namespace {

constexpr size_t kPrefix = 5;
constexpr size_t kSuffix = 35;

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(c));
  return out;
}

}  // namespace

PwnedRange::PwnedRange(const Context& ctx, std::string baseURL)
    : ctx_(ctx), base_(std::move(baseURL)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Result<PwnedRange::range> PwnedRange::fetch(const std::string& prefix) {
  HttpRequest req;
  req.method = "GET";
  req.url = base_ + "/range/" + prefix;
  req.headers = {{"Add-Padding", "true"}};
  if (ctx_.http == nullptr) {
    return TransportError(req.method, req.url, "no HTTP client");
  }
  Result<HttpResponse> resp = ctx_.http->Do(ctx_, req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return Errorf("pwned passwords: GET %s: %d %s", req.url, resp->status,
                  ServerText(resp->body));
  }
  range out;
  std::string_view rest = resp->body;
  for (int64_t line = 1; !rest.empty(); ++line) {
    const size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.empty()) continue;
    const size_t colon = l.find(':');
    int64_t count = -1;
    if (colon == kSuffix && isHex(l.substr(0, kSuffix))) {
      const std::string_view digits = l.substr(colon + 1);
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), count);
      if (ec != std::errc() || end != digits.data() + digits.size()) count = -1;
    }
    if (count < 0) {
      return Errorf("pwned passwords: GET %s: line %d is not SUFFIX:COUNT",
                    req.url, line);
    }
    out[upper(l.substr(0, kSuffix))] = count;
  }
  return out;
}

Result<int64_t> PwnedRange::timesSeen(std::string_view sha1Hex) {
  if (sha1Hex.size() != kPrefix + kSuffix || !isHex(sha1Hex)) {
    return Errorf("not a SHA-1 in hex: %q", sha1Hex);
  }
  const std::string key = upper(sha1Hex);
  const std::string prefix = key.substr(0, kPrefix);
  auto it = ranges_.find(prefix);
  if (it == ranges_.end()) {
    Result<range> fetched = fetch(prefix);
    if (!fetched.ok()) return fetched.error();
    it = ranges_.emplace(prefix, std::move(*fetched)).first;
  }
  auto hit = it->second.find(key.substr(kPrefix));
  return hit == it->second.end() ? int64_t{0} : hit->second;
}

}  // namespace vault
