#include "internal/server/api.h"

#include "internal/base/encoding.h"

namespace server {
namespace {

using vault::HexDigit;

// Form decoding: "+" is a space and %XX a byte; a "%" without two hex
// digits stays as it is.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

Reply TextReply(int status, std::string_view sentence) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(sentence);
  return r;
}

Reply JsonReply(std::string body) {
  Reply r;
  r.contentType = "application/json";
  r.body = std::move(body);
  return r;
}

Reply EmptyReply(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply StoreFailure() { return TextReply(500, "the database failed"); }

std::optional<std::string> QueryParam(std::string_view query,
                                      std::string_view name) {
  for (const vault::QueryPair& pair : vault::SplitQuery(query)) {
    if (unescape(pair.name) != name) continue;
    if (!pair.hasValue) return std::string();
    return unescape(pair.value);
  }
  return std::nullopt;
}

}  // namespace server
