// The endpoints as plain functions from a parsed request record to a reply
// record: no socket and no SQL here, so every rule they enforce is testable
// with a store alone. The route table (router.h) decides which one runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/store/server_time.h"
#include "internal/server/store/store.h"

namespace server {

class BatchBody;  // batch_body.h

// One request as the HTTP layer read it.
struct Request {
  std::string method;
  std::string path;           // without the query, leading slashes collapsed
  std::string query;          // the raw text after "?", empty when none
  std::string authorization;  // the Authorization header, empty when absent
  std::string clientAddress;  // the peer's IP address
  std::string body;
  // A batch push's body as the HTTP layer read it, element by element;
  // the body text is then empty.
  std::shared_ptr<BatchBody> batch;
  // The bearer token's account, set by the route table's token check
  // (Router::CheckToken) and by nothing else.
  std::optional<int64_t> account;
};

// The rest of a reply too large to hold at once, made piece by piece as
// the client takes the earlier ones: each call returns the next piece, an
// empty one at the end; an error ends the reply unfinished. Called one
// call at a time, on a thread that may wait on the store; it must not
// outlive the store.
using ReplyPieces = std::function<Result<std::string>()>;

struct Reply {
  int status = 200;
  std::string contentType;  // empty with an empty body
  // The whole body, or its first piece when `more` is set.
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // How long the reply is held back before it is sent. The HTTP layer
  // waits on a timer, so a held reply keeps no thread.
  std::chrono::milliseconds delay{0};
  // The pieces after body, when the reply is sent in pieces (chunked).
  ReplyPieces more;
};

// Error replies are one short sentence of plain text: the client prints the
// body right after the status.
Reply TextReply(int status, std::string_view sentence);
Reply JsonReply(std::string body);
Reply EmptyReply(int status);
// 500 for a store failure; its detail stays out of the reply.
Reply StoreFailure();

struct Options {
  // Accept any registration code, instead of only unused invite codes.
  bool openRegistration = false;
};

class Metrics;  // metrics.h

// What every handler works with.
struct Context {
  Store& store;
  Options options;
  std::function<Micros()> clock = NowMicros;
  // Where handlers count what they did; none counts nothing. The route
  // table sets its own.
  Metrics* metrics = nullptr;
};

// The decoded value of a query parameter (%XX and "+" for space), or
// nullopt when absent. The first occurrence wins.
std::optional<std::string> QueryParam(std::string_view query,
                                      std::string_view name);

// Limits and lifetimes the endpoints enforce.
inline constexpr Micros kTokenLifetime = 3600LL * 1'000'000;
// Login attempts (for a login or a password change) are counted in windows
// of this length, before their key is checked, and given back when the key
// was right. One email from one address may fail this often before that
// pair gets 429 for the rest of its window:
inline constexpr Micros kFailureWindow = 15LL * 60 * 1'000'000;
inline constexpr int64_t kFailuresPerPair = 10;
// and one address, whatever the emails (a proxy's address stands for
// everyone behind it), this often:
inline constexpr int64_t kFailuresPerAddress = 100;
// One email, from every address together, is never refused, so that an
// attacker who knows it cannot stop its owner: past this many failures
// each answer for it is held back, twice as long for each further one, up
// to kMaxLoginDelay.
inline constexpr int64_t kFailuresBeforeDelay = 10;
inline constexpr std::chrono::milliseconds kFirstLoginDelay{100};
inline constexpr std::chrono::milliseconds kMaxLoginDelay{3000};
inline constexpr size_t kPullReplyLimit = 32u << 20;
// A pull is read from the store and written this much at a time (or one
// version, when a version alone is larger): a connection holds about one
// such page whatever the size of the reply.
inline constexpr size_t kPullPage = 256u << 10;
inline constexpr size_t kBatchLimit = 1000;

// Accounts.
Reply Register(Context& c, const Request& r);
Reply Prelogin(Context& c, const Request& r);
Reply Login(Context& c, const Request& r);
Reply ChangePassword(Context& c, const Request& r);

// The account of the request's bearer token; else the reply that refuses
// the request: 401 for a missing, unknown or expired token, 500 when the
// store fails. The one place that says what a token is worth.
Result<int64_t> BearerAccount(Context& c, const Request& r, Reply& refusal);

// Versions, for the account whose token the route table checked.
Reply Pull(Context& c, int64_t account, const Request& r);
Reply Push(Context& c, int64_t account, const Request& r);
Reply PushBatch(Context& c, int64_t account, const Request& r);

}  // namespace server
