// Feeds arbitrary requests to ks-server's route tables, with a store in
// memory: the first byte picks the method, then come the target and the
// Authorization header (each up to a line end) and the rest is the body.
// An Authorization of "T" stands for a valid token of a registered account,
// so the version endpoints are reached past their token check. Every reply
// must carry a known status and, for errors, a one-line plain-text body; a
// reply in pieces must end. Some runs check the token before the rest, as
// the HTTP layer does; some hand a batch its body in pieces, as the HTTP
// layer reads it; some go to the operator's table instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/json/json.h"
#include "internal/server/batch_body.h"
#include "internal/server/router.h"
#include "internal/server/store/store.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The store is made afresh now and then, so pushed versions do not pile up.
constexpr int kRunsPerStore = 5000;

struct Fixture {
  std::unique_ptr<server::Store> store;
  std::unique_ptr<server::Router> router;
  std::string token;
  int runs = 0;

  void reset() {
    router.reset();
    store.reset();
    auto s = server::OpenStore("sqlite::memory:", server::OpenMode::kServe);
    check(s.ok());
    store = std::move(*s);
    router = std::make_unique<server::Router>(
        server::Context{*store, server::Options{true}});
    const std::string auth = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
    server::Request reg;
    reg.method = "POST";
    reg.body =
        "{\"auth\":\"" + auth +
        "\",\"header\":{\"email\":\"f@x\",\"kdf\":{\"salt\":"
        "\"c3Nzc3Nzc3Nzc3Nzc3Nzcw==\",\"time\":1,\"memKiB\":64,\"threads\":1},"
        "\"wrappedKey\":\"" +
        std::string(96, 'A') + "\"}}";
    check(router->Handle("/v1/register", reg).reply.status == 201);
    server::Request login;
    login.method = "POST";
    login.body = "{\"auth\":\"" + auth + "\",\"email\":\"F@X\"}";
    server::Reply r = router->Handle("/v1/login", login).reply;
    check(r.status == 200);
    vault::loginResp resp;
    check(!vault::FromJson(r.body, resp));
    token = resp.Token.Reveal();
  }
};

// A known status, one line of plain text for an error, and pieces, if
// any, that end.
bool answered(server::Reply reply) {
  if (reply.status < 200 || reply.status >= 600) return false;
  if (reply.status >= 400) {
    return reply.contentType == "text/plain; charset=utf-8" &&
           !reply.body.empty() && reply.body.find('\n') == std::string::npos;
  }
  for (int i = 0; reply.more; ++i) {
    vault::Result<std::string> piece = reply.more();
    if (!piece.ok() || i > 100000) return false;
    if (piece->empty()) break;
  }
  return true;
}

std::string_view takeLine(std::string_view& in) {
  const size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (f.runs++ % kRunsPerStore == 0) f.reset();
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE",
                                         "HEAD"};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  server::Request r;
  r.method = kMethods[data[0] % 5];
  const std::string target(takeLine(in));
  const std::string_view auth = takeLine(in);
  r.authorization = auth == "T" ? "Bearer " + f.token : std::string(auth);
  r.clientAddress = "127.0.0.1";
  r.body = std::string(in);
  const int mode = data[0] / 5 % 4;
  if (mode == 3) {
    check(answered(f.router->HandleOperator(target, std::move(r)).reply));
    return 0;
  }
  std::optional<server::Router::Handled> refused;
  if (mode >= 1) {
    refused = f.router->CheckToken(target, r);
    // A token route refuses or admits with an account; others pass as
    // they are.
    check(f.router->NeedsToken(r.method, target)
              ? refused.has_value() != r.account.has_value()
              : !refused && !r.account);
  }
  if (mode == 2 && !refused && f.router->ReadsBatch(r.method, target)) {
    // In pieces of a size the body's first byte picks, as they arrive.
    auto batch = std::make_shared<server::BatchBody>();
    const size_t piece = r.body.empty() ? 1 : 1 + r.body[0] % 64;
    vault::Error err;
    for (size_t at = 0; at < r.body.size() && !err; at += piece) {
      err = batch->Put(std::string_view(r.body).substr(at, piece));
    }
    if (!err) err = batch->Finish();
    // A refused body never reaches the route; its reason is one line.
    if (err) {
      check(!err.message().empty() &&
            err.message().find('\n') == std::string::npos);
      return 0;
    }
    r.body.clear();
    r.batch = std::move(batch);
  }
  server::Reply reply =
      refused ? refused->reply : f.router->Handle(target, std::move(r)).reply;
  check(answered(std::move(reply)));
  return 0;
}
