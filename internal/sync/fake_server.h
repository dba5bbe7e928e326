// An in-process sync server for unit tests, behind the HttpClient interface:
// accounts, login tokens and versions in memory, the six operations of the
// server API, and hooks to refuse, lose or reorder replies. Calls reach it
// through the Context that context() gives. Test-only and header-only: the
// library never includes it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/sync/http.h"
#include "internal/sync/session.h"
#include "internal/vault/records.h"
#include "internal/vault/vault_internal.h"

namespace vault::testing {

inline constexpr std::string_view kFakeBase = "http://fake.test";

// Accounts here are made with cheap test costs, below what login accepts
// from a real server: logins against this server pass this floor to login,
// Join and Relogin instead.
inline constexpr KdfCosts kFakeKdfFloor{1, 8, 1};

class FakeServer : public HttpClient {
 public:
  struct Account {
    Header header;
    std::string auth;  // Base64, as sent
  };

  // Runs before the normal handling of each request; a value it returns is
  // the answer instead. Set by tests to refuse, stall or fail requests.
  std::function<std::optional<Result<HttpResponse>>(const HttpRequest&)> hook;
  // When set, the login reply offers batch pushes of up to this many
  // versions and "/v1/versions/batch" takes them.
  std::optional<int64_t> pushBatch;
  // When set, a pull answers with exactly this JSON text.
  std::optional<std::string> pullReply;
  // Every request, in order.
  std::vector<HttpRequest> requests;
  std::map<std::string, Account> accounts;
  std::vector<Version> stored;

  FakeServer() = default;
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // A context whose server calls come here, keeping session tokens of
  // this server alone.
  Context context() {
    Context ctx;
    ctx.http = this;
    ctx.sessions = &sessions;
    return ctx;
  }

  // Every token given out so far stops working, as when tokens expire.
  void ExpireTokens() { tokens_.clear(); }

  SessionTokens sessions;

  static std::string url(std::string_view path) {
    return std::string(kFakeBase) + std::string(path);
  }

  // Stores v as if pushed and returns the stored copy with its server time.
  Version store(Version v) {
    v.ServerTime = nextTime();
    stored.push_back(v);
    return v;
  }

  std::vector<HttpRequest> requestsTo(std::string_view method,
                                      std::string_view pathPrefix) const {
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : requests) {
      if (r.method == method && pathOf(r.url).starts_with(pathPrefix)) {
        out.push_back(r);
      }
    }
    return out;
  }

  Result<HttpResponse> Do(const Context&, const HttpRequest& req) override {
    requests.push_back(req);
    if (hook) {
      if (auto answer = hook(req)) return *answer;
    }
    return handle(req);
  }

  // The path of a request URL; a doubled slash after the host (a stored
  // base URL ending in "/") reaches the same operation.
  static std::string pathOf(std::string_view url) {
    std::string_view rest = url.substr(std::min(url.size(), kFakeBase.size()));
    rest = rest.substr(0, rest.find('?'));
    if (rest.starts_with("//")) rest.remove_prefix(1);
    return std::string(rest);
  }

 private:
  static HttpResponse reply(int status, std::string body = "") {
    return HttpResponse{status, std::move(body)};
  }

  Time nextTime() {
    ++clock_;
    return Time::FromUnix(1'700'000'000 + clock_, 250'000'000);
  }

  Result<HttpResponse> handle(const HttpRequest& req) {
    if (!req.url.starts_with(kFakeBase)) {
      return Errorf("fake: unknown host in %s", req.url);
    }
    const std::string path = pathOf(req.url);
    const std::string body = req.body.value_or("");
    if (req.method == "POST" && path == "/v1/register") return doRegister(body);
    if (req.method == "GET" && path == "/v1/prelogin") return doPrelogin(req);
    if (req.method == "POST" && path == "/v1/login") return doLogin(body);
    if (req.method == "POST" && path == "/v1/password") return doPassword(body);
    if (path == "/v1/versions") {
      if (tokens_.count(req.token) == 0) return reply(401, "bad token");
      if (req.method == "GET") return doPull();
      if (req.method == "PUT") return doPush(body);
    }
    if (path == "/v1/versions/batch" && req.method == "POST" && pushBatch) {
      if (tokens_.count(req.token) == 0) return reply(401, "bad token");
      return doBatch(body);
    }
    return reply(404, "not found");
  }

  static const json::Value* member(const json::Value& v, std::string_view k) {
    for (const auto& [name, value] : v.members()) {
      if (name == k) return &value;
    }
    return nullptr;
  }
  static std::string text(const json::Value& v, std::string_view k) {
    const json::Value* m = member(v, k);
    return m ? m->text() : "";
  }

  HttpResponse doRegister(const std::string& body) {
    Result<json::Value> v = json::Parse(body);
    if (!v.ok()) return reply(400, "bad json");
    Account a;
    a.auth = text(*v, "auth");
    const json::Value* h = member(*v, "header");
    if (h == nullptr || ReadJson(*h, a.header)) return reply(400, "bad header");
    if (accounts.count(a.header.Email)) return reply(409, "account exists");
    accounts[a.header.Email] = a;
    return reply(204);
  }

  HttpResponse doPrelogin(const HttpRequest& req) {
    const size_t q = req.url.find("?email=");
    if (q == std::string::npos) return reply(400, "no email");
    const std::string escaped = req.url.substr(q + 7);
    for (const auto& [email, a] : accounts) {
      if (QueryEscapeForFake(email) == escaped)
        return reply(200, ToJson(a.header.KDF));
    }
    return reply(404, "no such account");
  }

  HttpResponse doLogin(const std::string& body) {
    Result<json::Value> v = json::Parse(body);
    if (!v.ok()) return reply(400, "bad json");
    auto it = accounts.find(text(*v, "email"));
    if (it == accounts.end() || it->second.auth != text(*v, "auth")) {
      return reply(401);
    }
    const std::string token = "tok" + std::to_string(++tokenCount_);
    tokens_[token] = it->first;
    json::Writer w = json::Writer::Compact();
    w.BeginObject();
    w.Key("token");
    w.String(token);
    w.Key("header");
    WriteJson(w, it->second.header);
    if (pushBatch) {
      w.Key("pushBatch");
      w.Int(*pushBatch);
    }
    w.EndObject();
    return reply(200, w.Take());
  }

  HttpResponse doPassword(const std::string& body) {
    Result<json::Value> v = json::Parse(body);
    if (!v.ok()) return reply(400, "bad json");
    auto it = accounts.find(text(*v, "email"));
    if (it == accounts.end() || it->second.auth != text(*v, "old")) {
      return reply(401, "wrong password");
    }
    Header h;
    const json::Value* hv = member(*v, "header");
    if (hv == nullptr || ReadJson(*hv, h)) return reply(400, "bad header");
    it->second.header = h;
    it->second.auth = text(*v, "auth");
    tokens_.clear();
    return reply(204);
  }

  HttpResponse doPull() {
    if (pullReply) return reply(200, *pullReply);
    json::Writer w = json::Writer::Compact();
    w.BeginArray();
    for (const Version& v : stored) WriteJson(w, v);
    w.EndArray();
    return reply(200, w.Take());
  }

  HttpResponse doPush(const std::string& body) {
    Version v;
    if (FromJson(body, v)) return reply(400, "bad version");
    for (const Version& s : stored) {
      if (s.EntryID != v.EntryID || s.N != v.N) continue;
      if (s.Blob == v.Blob) return reply(200, ToJson(s));
      return reply(409, "version exists with another blob");
    }
    return reply(200, ToJson(store(v)));
  }

  // Each element answers one version as a single push would: the stored
  // copy, or the refusal's status and text.
  HttpResponse doBatch(const std::string& body) {
    Result<json::Value> list = json::Parse(body);
    if (!list.ok() || list->kind() != json::Value::Kind::kArray) {
      return reply(400, "bad batch");
    }
    if (list->items().size() > static_cast<size_t>(*pushBatch)) {
      return reply(400, "batch too large");
    }
    json::Writer w = json::Writer::Compact();
    w.BeginArray();
    for (const json::Value& item : list->items()) {
      Version v;
      HttpResponse one =
          ReadJson(item, v) ? reply(400, "bad version") : doPush(ToJson(v));
      w.BeginObject();
      if (one.status == 200) {
        w.Key("version");
        w.Raw(one.body);
      } else {
        w.Key("status");
        w.Int(one.status);
        w.Key("error");
        w.String(one.body);
      }
      w.EndObject();
    }
    w.EndArray();
    return reply(200, w.Take());
  }

  // The fake's own escaping, written independently of the client's.
  static std::string QueryEscapeForFake(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  int64_t clock_ = 0;
  int64_t tokenCount_ = 0;
  std::map<std::string, std::string> tokens_;
};

}  // namespace vault::testing
