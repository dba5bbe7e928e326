// A load generator for ks-server: a server on 127.0.0.1 (in this process,
// on a fresh database) and N client threads, each with its own account and
// one keep-alive connection, logging in, pushing versions (one per request,
// then 100 per batch request) and pulling them back. Every phase is bounded
// in requests and in time. Reports durable pushes per second and request
// latency percentiles at 1, 8 and 32 clients, and the time to pull 10,000
// versions, for SQLite always and for PostgreSQL when KS_SERVER_TEST_PG is
// set (make bench runs it inside a throwaway cluster).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/http_server.h"
#include "internal/server/router.h"
#include "internal/server/store/store.h"
#include "internal/server/testutil.h"
#include "internal/json/json.h"
#include "internal/vault/records.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds: requests per client in each phase, and time per phase.
constexpr int kSinglePushes = 4000;  // spread over the clients
constexpr int kBatchRequests = 160;  // spread over the clients
constexpr int kBatchSize = 100;
constexpr auto kPhaseLimit = std::chrono::seconds(20);
constexpr int kPullVersions = 10000;
constexpr int kPullRepeats = 5;

// One keep-alive connection to 127.0.0.1.
class Conn {
 public:
  explicit Conn(int port) : client_(static_cast<uint16_t>(port)) {
    if (!client_.connected()) {
      std::perror("connect");
      std::exit(1);
    }
  }

  // Sends one request and reads the reply; returns the status, 0 when the
  // exchange failed.
  int call(const std::string& method, const std::string& path,
           const std::string& body, const std::string& token,
           std::string* reply = nullptr) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!client_.Send(req)) return 0;
    const std::string head = client_.Head();
    std::string got = client_.Body(head);
    if (reply != nullptr) *reply = std::move(got);
    return server::StatusOf(head);
  }

 private:
  server::TestClient client_;
};

std::string versionJson(int client, int n) {
  char id[25];
  std::snprintf(id, sizeof id, "%024x", client);
  vault::Version v;
  v.EntryID = id;
  v.N = n;
  // About the size of a sealed entry with a password, a URL and a note.
  v.Blob = std::string(160, static_cast<char>('a' + n % 26));
  v.CreatedAt = vault::Time::Now();
  return vault::ToJson(v);
}

std::string openAccount(Conn& c, int client) {
  const std::string auth = "\"YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=\"";
  const std::string email = "\"user" + std::to_string(client) + "@bench\"";
  const std::string body = "{\"auth\":" + auth +
                           ",\"code\":\"\",\"header\":{\"email\":" + email +
                           ",\"kdf\":{\"salt\":\"c3Nzc3Nzc3Nzc3Nzc3Nzcw==\","
                           "\"time\":1,\"memKiB\":64,"
                           "\"threads\":1},\"wrappedKey\":\"" +
                           std::string(96, 'A') + "\"}}";
  if (c.call("POST", "/v1/register", body, "") != 201) std::exit(2);
  std::string reply;
  if (c.call("POST", "/v1/login",
             "{\"auth\":" + auth + ",\"email\":" + email + "}", "",
             &reply) != 200) {
    std::exit(3);
  }
  vault::loginResp resp;
  if (vault::FromJson(reply, resp)) std::exit(4);
  return std::string(resp.Token.Reveal());
}

double percentile(std::vector<double>& ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
}

struct Phase {
  int versions = 0;
  double seconds = 0;
  std::vector<double> latencies;  // ms per request
};

// Runs `clients` threads, each making up to `requests` calls of make(),
// each call carrying `per` versions, until the phase's time runs out.
template <typename Make>
Phase run(int port, int clients, int requests, int per, int& clientBase,
          Make make, const char* method, const char* path) {
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::string> tokens;
  for (int c = 0; c < clients; ++c) {
    conns.push_back(std::make_unique<Conn>(port));
    tokens.push_back(openAccount(*conns.back(), clientBase + c));
  }
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> versions{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < requests && Clock::now() - start < kPhaseLimit; ++i) {
        const std::string body = make(clientBase + c, i);
        const auto t0 = Clock::now();
        const int status = conns[c]->call(method, path, body, tokens[c]);
        lat[c].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0)
                .count());
        if (status != 200) {
          std::fprintf(stderr, "status %d\n", status);
          std::exit(5);
        }
        versions += per;
      }
      // Each client pulls back what it pushed.
      std::string reply;
      if (conns[c]->call("GET", "/v1/versions", "", tokens[c], &reply) != 200) {
        std::exit(6);
      }
    });
  }
  for (auto& t : threads) t.join();
  Phase p;
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  p.versions = versions;
  for (auto& l : lat) p.latencies.insert(p.latencies.end(), l.begin(), l.end());
  clientBase += clients;
  return p;
}

void report(const char* backend, int clients, const char* mode, Phase p) {
  std::printf("%-10s %7d  %-6s %9zu %10.0f %9.2f %9.2f\n", backend, clients,
              mode, p.latencies.size(), p.versions / p.seconds,
              percentile(p.latencies, 0.50), percentile(p.latencies, 0.99));
}

void benchPull(const char* backend, int port, int& clientBase) {
  Conn c(port);
  const std::string token = openAccount(c, clientBase++);
  for (int start = 0; start < kPullVersions; start += 1000) {
    std::string batch = "[";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) batch += ',';
      batch += versionJson(clientBase + start / 1000, i + 1);
    }
    batch += "]";
    // One entry per thousand versions, so every slot is new.
    if (c.call("POST", "/v1/versions/batch", batch, token) != 200) std::exit(7);
  }
  clientBase += kPullVersions / 1000;
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < kPullRepeats; ++i) {
    std::string reply;
    const auto t0 = Clock::now();
    if (c.call("GET", "/v1/versions", "", token, &reply) != 200) std::exit(8);
    ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bytes = reply.size();
  }
  std::printf("%-10s pull of %d versions (%zu bytes): median %.1f ms over %d\n",
              backend, kPullVersions, bytes, percentile(ms, 0.5), kPullRepeats);
}

void benchBackend(server::BackendKind kind) {
  const char* name =
      kind == server::BackendKind::kSqlite ? "sqlite" : "postgresql";
  auto db = server::TestDatabase::Make(kind);
  if (db == nullptr) {
    std::printf("%s: %s\n", name,
                server::TestDatabase::SkipReason(kind).c_str());
    return;
  }
  auto store = server::OpenStore(db->url(), server::OpenMode::kServe);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    std::exit(1);
  }
  server::Router router(server::Context{**store, server::Options{true}});
  server::ListenOptions listen;
  listen.host = "127.0.0.1";
  auto http =
      server::HttpServer::Listen(router, listen, [](std::string_view) {});
  if (!http.ok()) std::exit(1);
  std::thread serving([&] { IgnoreError((*http)->Run()); });
  const int port =
      std::atoi((*http)->Url().substr((*http)->Url().rfind(':') + 1).c_str());

  int clientBase = 0;
  for (int clients : {1, 8, 32}) {
    report(name, clients, "single",
           run(
               port, clients, kSinglePushes / clients + 1, 1, clientBase,
               [](int client, int request) {
                 return versionJson(client, request + 1);
               },
               "PUT", "/v1/versions"));
  }
  for (int clients : {1, 8, 32}) {
    auto batch = [](int client, int request) {
      std::string b = "[";
      for (int i = 0; i < kBatchSize; ++i) {
        if (i) b += ',';
        b += versionJson(client, request * kBatchSize + i + 1);
      }
      return b + "]";
    };
    report(name, clients, "batch",
           run(port, clients, kBatchRequests / clients + 1, kBatchSize,
               clientBase, batch, "POST", "/v1/versions/batch"));
  }
  benchPull(name, port, clientBase);
  (*http)->Stop();
  serving.join();
}

}  // namespace

int main() {
  std::printf("%-10s %7s  %-6s %9s %10s %9s %9s\n", "backend", "clients",
              "mode", "requests", "pushes/s", "p50 ms", "p99 ms");
  benchBackend(server::BackendKind::kSqlite);
  benchBackend(server::BackendKind::kPostgres);
  return 0;
}
