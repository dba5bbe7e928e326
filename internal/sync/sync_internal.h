// The request primitive of the sync client and the pieces of synchronisation
// that tests check on their own. Library-internal: the programs never
// include it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/vault/records.h"
#include "internal/base/secret.h"
#include "internal/base/timestamp.h"

namespace vault {

// What a server call returns: the HTTP status (0 when no reply arrived) and
// the error (empty on success).
struct CallResult {
  int status = 0;
  Error err;
};

// Decodes a reply body into the caller's record.
using ReplyDecoder = std::function<Error(std::string_view body)>;

// Sends one request through ctx's HTTP client (a transport failure "no HTTP
// client" when it names none): body (compact JSON, or none) with its length
// in advance, "Authorization: Bearer <token>" only when token is not empty.
// Below 300, decodes the reply with decode when one is given (the reader's
// error, unprefixed, on failure) and ignores the body otherwise. From 300
// up, fails with "<method> <url>: <status> <body>", the body trimmed of
// Unicode white space. A transport failure gives status 0 and the client's
// error. Nothing is retried. The body is wiped once sent, as it may carry an
// auth key.
CallResult callRaw(const Context& ctx, std::string_view method,
                   const std::string& url, std::string_view token,
                   std::optional<std::string> body, const ReplyDecoder* decode);

// callRaw with the reply decoded by the JSON reading rules into a fresh
// *reply (reply may be null: the body is then not decoded).
template <typename R>
CallResult call(const Context& ctx, std::string_view method,
                const std::string& url, std::string_view token,
                std::optional<std::string> body, R* reply) {
  if (reply == nullptr) {
    return callRaw(ctx, method, url, token, std::move(body), nullptr);
  }
  const ReplyDecoder decode = [reply](std::string_view text) {
    return FromJson(text, *reply);
  };
  return callRaw(ctx, method, url, token, std::move(body), &decode);
}

// The body of the login request: {"auth": <auth key, Base64>, "email": ...}.
std::string LoginBody(std::string_view auth, std::string_view email);

// Query escaping, byte by byte: A-Z a-z 0-9 - . _ ~ stay, a space becomes
// "+", every other byte "%XX" with uppercase hexadecimal digits.
std::string QueryEscape(std::string_view s);

// The query of the pull request: empty for the zero cursor, else "?after="
// and the escaped instant 60 seconds before cursor, written in the cursor's
// own offset.
std::string PullQuery(const Time& cursor);

}  // namespace vault
