// The endpoints through the route table, without sockets: an in-memory
// SQLite store and a clock the tests move.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/server/store/credentials.h"
#include "internal/server/router.h"
#include "internal/server/testutil.h"
#include "internal/json/json.h"

namespace server {
namespace {

using vault::Errorf;

std::string b64(std::string_view bytes) {
  vault::json::Writer w = vault::json::Writer::Compact();
  w.Bytes(std::string(bytes));
  return w.str().substr(1, w.str().size() - 2);
}

// A sound header's JSON members, each replaceable.
struct HeaderFields {
  std::string email = "\"Me@Example.com\"";
  std::string salt = "\"" + b64(std::string(16, 's')) + "\"";
  std::string time = "1";
  std::string memKiB = "64";
  std::string threads = "1";
  std::string wrappedKey = "\"" + b64(std::string(72, 'w')) + "\"";

  std::string json() const {
    return "{\"email\":" + email + ",\"kdf\":{\"salt\":" + salt +
           ",\"time\":" + time + ",\"memKiB\":" + memKiB +
           ",\"threads\":" + threads + "},\"wrappedKey\":" + wrappedKey + "}";
  }
};

const std::string kAuth = std::string(32, 'a');

std::string registerBody(const HeaderFields& h, std::string_view code = "",
                         std::string_view auth = kAuth) {
  return "{\"auth\":\"" + b64(auth) + "\",\"code\":\"" + std::string(code) +
         "\",\"header\":" + h.json() + "}";
}

std::string loginBody(std::string_view email, std::string_view auth = kAuth) {
  return "{\"auth\":\"" + b64(auth) + "\",\"email\":\"" + std::string(email) +
         "\"}";
}

std::string versionJson(
    std::string_view id, std::string_view n, std::string_view blob,
    std::string_view createdAt = "\"2024-05-01T10:00:00Z\"") {
  return "{\"entryId\":\"" + std::string(id) + "\",\"n\":" + std::string(n) +
         ",\"blob\":\"" + b64(blob) +
         "\",\"createdAt\":" + std::string(createdAt) +
         ",\"serverTime\":\"0001-01-01T00:00:00Z\"}";
}

constexpr std::string_view kId = "0123456789abcdef01234567";

class Api : public testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore("sqlite::memory:", OpenMode::kServe);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    router_ = std::make_unique<Router>(
        Context{*store_, Options{}, [this] { return now_.load(); }});
  }

  Reply call(std::string method, std::string target, std::string body = "",
             std::string token = "", std::string address = "192.0.2.1") {
    Request r;
    r.method = std::move(method);
    r.body = std::move(body);
    if (!token.empty()) r.authorization = "Bearer " + token;
    r.clientAddress = std::move(address);
    Reply reply = router_->Handle(target, std::move(r)).reply;
    DrainPieces(reply);
    return reply;
  }

  Reply operatorCall(std::string target) {
    Request r;
    r.method = "GET";
    r.clientAddress = "127.0.0.1";
    return router_->HandleOperator(target, std::move(r)).reply;
  }

  std::string invite() {
    const std::string code = NewInviteCode();
    EXPECT_TRUE(Ok(store_->AddInvite(CredentialHash(code))));
    return code;
  }

  // Registers Me@Example.com and logs in; returns the token.
  std::string account() {
    Reply r = call("POST", "/v1/register", registerBody({}, invite()));
    EXPECT_EQ(r.status, 201) << r.body;
    return login("me@example.com");
  }
  std::string login(std::string_view email, std::string_view auth = kAuth) {
    Reply r = call("POST", "/v1/login", loginBody(email, auth));
    EXPECT_EQ(r.status, 200) << r.body;
    vault::loginResp resp;
    EXPECT_TRUE(Ok(vault::FromJson(r.body, resp)));
    return std::string(resp.Token.Reveal());
  }

  // The versions the account of me@example.com holds.
  int64_t versionCount() {
    Result<Account> acct = store_->FindAccount("me@example.com");
    if (!acct.ok()) return 0;
    Result<std::vector<vault::Version>> all =
        store_->ListVersions(acct->ID, std::nullopt, 64u << 20);
    return all.ok() ? static_cast<int64_t>(all->size()) : -1;
  }

  std::unique_ptr<Store> store_;
  std::unique_ptr<Router> router_;
  std::atomic<Micros> now_{1'800'000'000'000'000};
};

TEST_F(Api, RegisterChecksHeaderAndCode) {
  struct Case {
    std::string body;
    int status;
    std::string text;  // a part of the reply
  };
  auto with = [](auto change) {
    HeaderFields h;
    change(h);
    return registerBody(h, "any");
  };
  const Case cases[] = {
      {"{", 400, "malformed request body"},
      {"[]", 400, "malformed request body"},
      {"{\"auth\":5}", 400, "auth"},
      {with([](HeaderFields& h) { h.time = "\"1\""; }), 400, "time"},
      {with([](HeaderFields& h) { h.email = "\"\""; }), 400, "email"},
      {with([](HeaderFields& h) { h.email = "\"no-at-sign\""; }), 400, "email"},
      {with([](HeaderFields& h) { h.email = "\"a\\u0007@x\""; }), 400, "email"},
      {with([](HeaderFields& h) { h.email = "\"a\\u0085@x\""; }), 400, "email"},
      {with([](HeaderFields& h) {
         h.email = "\"" + std::string(253, 'a') + "@x\"";
       }),
       400, "email"},
      {with([](HeaderFields& h) {
         h.salt = "\"" + b64(std::string(15, 's')) + "\"";
       }),
       400, "salt"},
      {with([](HeaderFields& h) {
         h.salt = "\"" + b64(std::string(65, 's')) + "\"";
       }),
       400, "salt"},
      {with([](HeaderFields& h) { h.time = "0"; }), 400, "time"},
      {with([](HeaderFields& h) { h.time = "11"; }), 400, "time"},
      {with([](HeaderFields& h) { h.threads = "0"; }), 400, "threads"},
      {with([](HeaderFields& h) {
         h.threads = "256";
         h.memKiB = "4096";
       }),
       400, "threads"},
      {with([](HeaderFields& h) {
         h.threads = "4";
         h.memKiB = "31";
       }),
       400, "memKiB"},
      {with([](HeaderFields& h) { h.memKiB = "1048577"; }), 400, "memKiB"},
      {with([](HeaderFields& h) {
         h.wrappedKey = "\"" + b64(std::string(71, 'w')) + "\"";
       }),
       400, "wrappedKey"},
      {registerBody({}, "any", std::string(31, 'a')), 400, "auth"},
      // Sound, but the code is no invite.
      {registerBody({}, "any"), 403, "registration code not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call("POST", "/v1/register", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(
      vault::Is(store_->FindAccount("me@example.com").error(), kNotFound));

  // The edges of every range are accepted; an invite works once.
  HeaderFields edge;
  edge.email = "\"" + std::string(253, 'a') + "@\"";
  edge.salt = "\"" + b64(std::string(64, 's')) + "\"";
  edge.time = "10";
  edge.threads = "255";
  edge.memKiB = "2040";
  const std::string code = invite();
  EXPECT_EQ(call("POST", "/v1/register", registerBody(edge, code)).status, 201);
  HeaderFields other;
  other.email = "\"other@x\"";
  EXPECT_EQ(call("POST", "/v1/register", registerBody(other, code)).status,
            403);
  // The same email in other letters is taken, and the invite stays unspent.
  const std::string second = invite();
  EXPECT_EQ(call("POST", "/v1/register", registerBody({}, second)).status, 201);
  HeaderFields upper;
  upper.email = "\"ME@EXAMPLE.COM\"";
  EXPECT_EQ(call("POST", "/v1/register", registerBody(upper, invite())).status,
            409);
}

TEST_F(Api, OpenRegistrationTakesAnyCode) {
  Router open(Context{*store_, Options{true}, [this] { return now_.load(); }});
  Request r;
  r.method = "POST";
  r.body = registerBody({}, "whatever");
  EXPECT_EQ(open.Handle("/v1/register", r).reply.status, 201);
}

TEST_F(Api, PreloginGivesStableDecoysForUnknownEmails) {
  account();
  Reply known = call("GET", "/v1/prelogin?email=ME%40example.COM");
  ASSERT_EQ(known.status, 200);
  EXPECT_EQ(known.body, "{\"salt\":\"" + b64(std::string(16, 's')) +
                            "\",\"time\":1,\"memKiB\":64,\"threads\":1}");

  Reply decoy = call("GET", "/v1/prelogin?email=nobody%40example.com");
  ASSERT_EQ(decoy.status, 200);
  vault::KDF kdf;
  ASSERT_TRUE(Ok(vault::FromJson(decoy.body, kdf)));
  EXPECT_EQ(kdf.Salt->size(), 16u);
  EXPECT_EQ(kdf.Time, 3u);
  EXPECT_EQ(kdf.MemKiB, 65536u);
  EXPECT_EQ(kdf.Threads, 4);
  // Stable per email under case folding, different between emails.
  EXPECT_EQ(call("GET", "/v1/prelogin?email=NOBODY%40example.com").body,
            decoy.body);
  EXPECT_NE(call("GET", "/v1/prelogin?email=somebody%40example.com").body,
            decoy.body);
  EXPECT_EQ(call("GET", "/v1/prelogin").status, 400);
}

TEST_F(Api, LoginRefusesAlike) {
  account();
  Reply ok = call("POST", "/v1/login", loginBody("ME@example.com"));
  ASSERT_EQ(ok.status, 200);
  vault::json::Value v = *vault::json::Parse(ok.body);
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[2].first, "pushBatch");
  EXPECT_EQ(v.members()[2].second.text(), "1000");
  vault::loginResp resp;
  ASSERT_TRUE(Ok(vault::FromJson(ok.body, resp)));
  EXPECT_EQ(resp.Token.size(), 43u);
  EXPECT_EQ(
      resp.Token.Reveal().find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(resp.Header.Email, "Me@Example.com");

  const std::string wrong = std::string(32, 'b');
  Reply unknown = call("POST", "/v1/login", loginBody("nobody@x", kAuth));
  Reply bad = call("POST", "/v1/login", loginBody("me@example.com", wrong));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "wrong email or auth key");
  EXPECT_EQ(unknown.body, bad.body);
  EXPECT_EQ(call("POST", "/v1/login", "{\"email\":1}").status, 400);
}

// Wrong keys for one email from one address refuse that pair for the rest
// of its window; from everywhere together they only hold the answers back,
// so the owner still gets in.
TEST_F(Api, LoginLimitsPairsAndOnlySlowsTheEmail) {
  account();
  const std::string wrong(32, 'b');
  struct Case {
    std::string address;
    bool rightKey;
    int status;
    int delayMs;
    Micros after;  // microseconds the clock moves first
  };
  std::vector<Case> cases;
  for (int i = 0; i < kFailuresPerPair; ++i) {
    cases.push_back({"192.0.2.1", false, 401, 0, i == 0 ? 0 : 1'000'000});
  }
  cases.insert(cases.end(),
               {
                   // The pair is done for its window, counted from its first
                   // failure, whatever the key.
                   {"192.0.2.1", true, 429, 0, 0},
                   {"192.0.2.1", false, 429, 0, 0},
                   // From elsewhere the owner gets in, held back a little.
                   {"198.51.100.7", true, 200, 100, 0},
                   // Each further failure from anywhere doubles the hold-back,
                   // to a cap.
                   {"198.51.100.8", false, 401, 100, 0},
                   {"198.51.100.9", false, 401, 200, 0},
                   {"198.51.100.10", false, 401, 400, 0},
                   {"198.51.100.11", false, 401, 800, 0},
                   {"198.51.100.12", false, 401, 1600, 0},
                   {"198.51.100.13", false, 401, 3000, 0},
                   {"198.51.100.14", false, 401, 3000, 0},
                   {"198.51.100.15", true, 200, 3000, 0},
               });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << i << " " << c.address);
    now_ += c.after;
    Reply r = call("POST", "/v1/login",
                   loginBody("me@example.com", c.rightKey ? kAuth : wrong), "",
                   c.address);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.delay.count(), c.delayMs);
    if (c.status == 429) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].first, "Retry-After");
      EXPECT_EQ(r.headers[0].second, std::to_string(15 * 60 - 9));
    }
  }
  // The window over, the pair starts afresh, and so does the email.
  now_ += kFailureWindow;
  Reply again = call("POST", "/v1/login", loginBody("me@example.com"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.delay.count(), 0);
}

TEST_F(Api, LoginLimitsFailuresPerAddress) {
  account();
  for (int i = 0; i < kFailuresPerAddress; ++i) {
    const std::string email = "user" + std::to_string(i) + "@x";
    EXPECT_EQ(call("POST", "/v1/login", loginBody(email)).status, 401);
  }
  EXPECT_EQ(call("POST", "/v1/login", loginBody("me@example.com")).status, 429);
  // Another address is not held back.
  EXPECT_EQ(
      call("POST", "/v1/login", loginBody("me@example.com"), "", "198.51.100.7")
          .status,
      200);
}

TEST_F(Api, PushValidatesAndStoresNothingBad) {
  const std::string token = account();
  struct Case {
    std::string body;
    int status;
  };
  const std::string blob(40, 'x');
  const Case cases[] = {
      {"", 400},
      {"{\"entryId\":", 400},
      {"[]", 400},
      {"{\"entryId\":\"0123456789abcdef01234567\",\"n\":\"1\"}", 400},
      {versionJson("0123456789ABCDEF01234567", "1", blob), 400},
      {versionJson("0123456789abcdef0123456", "1", blob), 400},
      {versionJson("0123456789abcdef0123456g", "1", blob), 400},
      {versionJson(kId, "0", blob), 400},
      {versionJson(kId, "1.5", blob), 400},
      {versionJson(kId, "1", std::string(39, 'x')), 400},
      {versionJson(kId, "1", std::string((1 << 20) + 1, 'x')), 400},
      {versionJson(kId, "1", blob, "\"yesterday\""), 400},
      {versionJson(kId, "1", blob, "5"), 400},
      {versionJson(kId, "1", std::string(1600000, 'x')), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(call("PUT", "/v1/versions", c.body, token).status, c.status);
  }
  const std::string good = versionJson(kId, "1", blob);
  EXPECT_EQ(call("PUT", "/v1/versions", good).status, 401);
  EXPECT_EQ(call("PUT", "/v1/versions", good, "not-a-token").status, 401);
  EXPECT_EQ(versionCount(), 0);
  EXPECT_EQ(call("GET", "/v1/versions", "", token).body, "[]");
}

TEST_F(Api, PushAssignsTimesAndRetriesAreHarmless) {
  const std::string token = account();
  const std::string blob(48, 'x');
  // A server time sent along is ignored.
  std::string body = versionJson(kId, "1", blob);
  body.replace(body.find("0001-01-01T00:00:00Z"), 20, "2099-01-01T00:00:00Z");
  Reply first = call("PUT", "/v1/versions", body, token);
  ASSERT_EQ(first.status, 200) << first.body;
  vault::Version stored;
  ASSERT_TRUE(Ok(vault::FromJson(first.body, stored)));
  EXPECT_EQ(stored.ServerTime.Format(), "2027-01-15T08:00:00Z");

  now_ += 5'000'000;
  Reply retry = call("PUT", "/v1/versions", body, token);
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, first.body);
  EXPECT_EQ(call("PUT", "/v1/versions",
                 versionJson(kId, "1", std::string(48, 'y')), token)
                .status,
            409);
  // A clock that stands still still gives a later time.
  now_ -= 5'000'000;
  Reply second =
      call("PUT", "/v1/versions", versionJson(kId, "2", blob), token);
  ASSERT_EQ(second.status, 200);
  vault::Version v2;
  ASSERT_TRUE(Ok(vault::FromJson(second.body, v2)));
  EXPECT_TRUE(v2.ServerTime.After(stored.ServerTime));

  struct Pull {
    std::string query;
    int status;
    size_t count;
  };
  for (const Pull& p :
       {Pull{"", 200, 2}, Pull{"?after=2027-01-15T08%3A00%3A00Z", 200, 1},
        Pull{"?after=2027-01-15T10%3A00%3A00%2B02%3A00", 200, 1},
        Pull{"?after=2030-01-01T00:00:00Z", 200, 0},
        Pull{"?after=0001-01-01T00%3A00%3A00Z", 200, 2},
        Pull{"?after=yesterday", 400, 0}, Pull{"?after=", 400, 0}}) {
    SCOPED_TRACE(p.query);
    Reply r = call("GET", "/v1/versions" + p.query, "", token);
    ASSERT_EQ(r.status, p.status) << r.body;
    if (r.status != 200) continue;
    std::vector<vault::Version> list;
    ASSERT_TRUE(Ok(vault::FromJson(r.body, list)));
    EXPECT_EQ(list.size(), p.count);
  }
  // Tokens last an hour.
  now_ += kTokenLifetime;
  EXPECT_EQ(call("GET", "/v1/versions", "", token).status, 401);
}

TEST_F(Api, BatchAnswersEachItemInOrder) {
  const std::string token = account();
  ASSERT_EQ(call("PUT", "/v1/versions",
                 versionJson(kId, "1", std::string(48, 'a')), token)
                .status,
            200);
  const std::string body = "[" + versionJson(kId, "2", std::string(48, 'b')) +
                           "," + versionJson(kId, "1", std::string(48, 'z')) +
                           "," + versionJson(kId, "0", std::string(48, 'c')) +
                           "," + versionJson(kId, "1", std::string(48, 'a')) +
                           ",7]";
  Reply r = call("POST", "/v1/versions/batch", body, token);
  ASSERT_EQ(r.status, 200) << r.body;
  vault::json::Value v = *vault::json::Parse(r.body);
  ASSERT_EQ(v.items().size(), 5u);
  auto member = [&](size_t i) { return v.items()[i].members()[0].first; };
  EXPECT_EQ(member(0), "version");
  EXPECT_EQ(member(1), "status");
  EXPECT_EQ(v.items()[1].members()[0].second.text(), "409");
  EXPECT_EQ(v.items()[2].members()[0].second.text(), "400");
  EXPECT_EQ(v.items()[2].members()[1].first, "error");
  EXPECT_EQ(member(3), "version");
  EXPECT_EQ(v.items()[4].members()[0].second.text(), "400");
  EXPECT_EQ(versionCount(), 2);

  std::string big = "[";
  for (size_t i = 0; i <= kBatchLimit; ++i) {
    if (i > 0) big += ',';
    big += versionJson(kId, std::to_string(i + 10), std::string(48, 'q'));
  }
  big += "]";
  EXPECT_EQ(call("POST", "/v1/versions/batch", big, token).status, 400);
  EXPECT_EQ(call("POST", "/v1/versions/batch", "{}", token).status, 400);
  EXPECT_EQ(call("POST", "/v1/versions/batch", "[]", token).body, "[]");
  EXPECT_EQ(call("POST", "/v1/versions/batch", "[]").status, 401);
  EXPECT_EQ(versionCount(), 2);
}

// A pull is made a page at a time as the client takes it, and the whole
// stays within its cap: what is left comes with the next pull.
TEST_F(Api, PullComesInPagesWithinItsCap) {
  const std::string token = account();
  // 300 versions of 4 KiB, then 25 of 1 MiB: their JSON passes the cap.
  constexpr int kSmall = 300, kAll = 325;
  for (int from = 1; from <= kAll; from += 100) {
    std::string batch = "[";
    for (int i = from; i < from + 100 && i <= kAll; ++i) {
      if (i > from) batch += ',';
      batch += versionJson(
          kId, std::to_string(i),
          std::string(i <= kSmall ? 4096 : 1 << 20, static_cast<char>(i)));
    }
    batch += "]";
    ASSERT_EQ(call("POST", "/v1/versions/batch", batch, token).status, 200);
  }
  const size_t smallJson =
      versionJson(kId, "100", std::string(4096, 'x')).size() + 100;

  std::string after;
  std::vector<int64_t> numbers;
  for (int pull = 0; pull < 2; ++pull) {
    SCOPED_TRACE(pull);
    Request r;
    r.method = "GET";
    r.authorization = "Bearer " + token;
    Reply reply = router_->Handle("/v1/versions" + after, std::move(r)).reply;
    ASSERT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.more);
    // Each piece is about a page, or one version when that alone is more.
    std::string whole;
    for (std::string piece = reply.body; !piece.empty();) {
      const size_t versions = std::count(piece.begin(), piece.end(), '{');
      EXPECT_TRUE(piece.size() <= kPullPage + smallJson || versions == 1)
          << piece.size() << " bytes, " << versions << " versions";
      whole += piece;
      Result<std::string> next = reply.more();
      ASSERT_TRUE(next.ok());
      piece = *next;
    }
    EXPECT_LE(whole.size(), kPullReplyLimit);
    std::vector<vault::Version> list;
    ASSERT_TRUE(Ok(vault::FromJson(whole, list)));
    ASSERT_FALSE(list.empty());
    for (const vault::Version& v : list) numbers.push_back(v.N);
    after = "?after=" + list.back().ServerTime.Format();
  }
  std::vector<int64_t> want(kAll);
  for (int i = 0; i < kAll; ++i) want[i] = i + 1;
  EXPECT_EQ(numbers, want);
}

// The HTTP layer asks for the token before it reads a body; what the
// route table says then is what a whole request would have got.
TEST_F(Api, TokenIsCheckedWithoutTheBody) {
  const std::string token = account();
  struct Need {
    std::string method;
    std::string target;
    bool token;
  };
  for (const Need& n :
       {Need{"GET", "/v1/versions?after=x", true},
        Need{"PUT", "//v1/versions", true},
        Need{"POST", "/v1/versions/batch", true},
        Need{"GET", "/v1/versions/batch", false},
        Need{"POST", "/v1/login", false}, Need{"POST", "/v1/password", false},
        Need{"GET", "/metrics", false}}) {
    SCOPED_TRACE(n.method + " " + n.target);
    EXPECT_EQ(router_->NeedsToken(n.method, n.target), n.token);
  }

  auto check = [&](std::string authorization) {
    Request r;
    r.method = "POST";
    r.authorization = std::move(authorization);
    std::optional<Router::Handled> refused =
        router_->CheckToken("/v1/versions/batch", r);
    EXPECT_EQ(refused.has_value(), !r.account.has_value());
    return std::make_pair(std::move(r), std::move(refused));
  };
  struct Refused {
    std::string authorization;
    std::string text;
  };
  for (const Refused& c :
       {Refused{"", "missing bearer token"},
        Refused{"Basic " + token, "missing bearer token"},
        Refused{"Bearer not-a-token", "unknown or expired token; log in again"},
        Refused{"Bearer " + token + "x",
                "unknown or expired token; log in again"}}) {
    SCOPED_TRACE(c.authorization);
    auto [r, refused] = check(c.authorization);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reply.status, 401);
    EXPECT_EQ(refused->reply.body, c.text);
    EXPECT_EQ(refused->route, "/v1/versions/batch");
  }

  // An admitted request is answered for the token's account without a
  // second look at the token.
  auto [admitted, refused] = check("bearer  " + token);
  ASSERT_FALSE(refused);
  admitted.authorization.clear();
  admitted.body = "[" + versionJson(kId, "1", std::string(48, 'a')) + "]";
  Reply pushed =
      router_->Handle("/v1/versions/batch", std::move(admitted)).reply;
  EXPECT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(versionCount(), 1);

  // Routes without a token pass untouched.
  Request login;
  login.method = "POST";
  EXPECT_FALSE(router_->CheckToken("/v1/login", login));
  EXPECT_FALSE(login.account);

  now_ += kTokenLifetime;
  EXPECT_EQ(check("Bearer " + token).second->reply.body,
            "unknown or expired token; log in again");
  // Refusals count in the metrics like answered requests.
  EXPECT_NE(operatorCall("/metrics")
                .body.find("ks_server_requests_total{route=\"/v1/versions/"
                           "batch\",code=\"401\"} 5\n"),
            std::string::npos);
}

TEST_F(Api, PasswordChangeReplacesCredentialsAndRevokesTokens) {
  const std::string token = account();
  const std::string newAuth(32, 'n');
  HeaderFields next;
  next.email = "\"me@EXAMPLE.com\"";
  next.salt = "\"" + b64(std::string(16, 't')) + "\"";
  auto body = [&](std::string_view old, const HeaderFields& h) {
    return "{\"auth\":\"" + b64(newAuth) + "\",\"email\":\"me@example.com\"," +
           "\"header\":" + h.json() + ",\"old\":\"" + b64(old) + "\"}";
  };
  HeaderFields stranger;
  stranger.email = "\"someone@else\"";
  HeaderFields unsound;
  unsound.time = "0";
  EXPECT_EQ(
      call("POST", "/v1/password", body(std::string(32, 'x'), next)).status,
      401);
  EXPECT_EQ(call("POST", "/v1/password", body(kAuth, stranger)).status, 400);
  Reply r = call("POST", "/v1/password", body(kAuth, unsound));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "time must be 1 to 10");
  EXPECT_EQ(call("GET", "/v1/versions", "", token).status, 200);

  ASSERT_EQ(call("POST", "/v1/password", body(kAuth, next)).status, 200);
  EXPECT_EQ(call("GET", "/v1/versions", "", token).status, 401);
  EXPECT_EQ(call("POST", "/v1/login", loginBody("me@example.com")).status, 401);
  vault::loginResp resp;
  ASSERT_TRUE(Ok(vault::FromJson(
      call("POST", "/v1/login", loginBody("me@example.com", newAuth)).body,
      resp)));
  EXPECT_EQ(resp.Header.Email, "me@EXAMPLE.com");
  EXPECT_EQ(*resp.Header.KDF.Salt, std::string(16, 't'));
}

TEST_F(Api, RoutingAndOperatorEndpoints) {
  struct Case {
    std::string method;
    std::string target;
    size_t bodySize;
    int status;
  };
  const Case cases[] = {
      {"GET", "//healthz", 0, 200},
      {"GET", "///v1/prelogin?email=a%40b", 0, 200},
      {"GET", "/healthz/", 0, 404},
      {"GET", "/v1/versions/batch", 0, 405},
      {"DELETE", "/v1/versions", 0, 405},
      {"GET", "/", 0, 404},
      {"GET", "", 0, 404},
      {"POST", "/v1/login", (64 << 10) + 1, 413},
      {"POST", "/v1/register", (64 << 10) + 1, 413},
      {"POST", "/v1/password", (64 << 10) + 1, 413},
      {"PUT", "/v1/versions", (2 << 20) + 1, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = call(c.method, c.target, std::string(c.bodySize, ' '));
    EXPECT_EQ(r.status, c.status);
    if (r.status == 405) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].first, "Allow");
    }
  }
  EXPECT_EQ(router_->BodyLimit("POST", "//v1/versions/batch?x"), 64u << 20);
  EXPECT_EQ(router_->BodyLimit("PUT", "/v1/versions"), 2u << 20);
  EXPECT_EQ(router_->BodyLimit("POST", "/v1/login"), 64u << 10);
  EXPECT_EQ(router_->BodyLimit("POST", "/elsewhere"), 64u << 10);

  EXPECT_EQ(call("GET", "/healthz").body, "ok");
  const std::string token = account();
  ASSERT_EQ(call("PUT", "/v1/versions",
                 versionJson(kId, "1", std::string(48, 'a')), token)
                .status,
            200);
  // Metrics are the operator's listener's alone, and tell nothing of how
  // many accounts there are.
  EXPECT_EQ(call("GET", "/metrics").status, 404);
  EXPECT_EQ(operatorCall("/v1/prelogin?email=a%40b").status, 404);
  EXPECT_EQ(operatorCall("/healthz").body, "ok");
  const std::string m = operatorCall("/metrics").body;
  for (const char* want :
       {"ks_server_requests_total{route=\"/v1/login\",code=\"200\"} 1\n",
        "ks_server_requests_total{route=\"other\",code=\"404\"} 5\n",
        "ks_server_request_duration_seconds_bucket{route=\"/v1/"
        "login\",le=\"+Inf\"} 2\n",
        "ks_server_request_duration_seconds_count{route=\"/healthz\"}",
        "ks_server_versions_stored_total 1\n"}) {
    EXPECT_NE(m.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(m.find("account"), std::string::npos);
}

}  // namespace
}  // namespace server
