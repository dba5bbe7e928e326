// Test helpers for the server library: a throwaway database of either
// backend, versions to push, an account's token and a raw HTTP client.
// Linked into tests and benches only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/vault/records.h"

namespace server {

enum class BackendKind { kSqlite, kPostgres };
std::string_view BackendName(BackendKind k);

// A fresh, empty database that is removed again with the object: a SQLite
// file in a new temporary directory, or a new PostgreSQL database in the
// cluster the environment names when KS_SERVER_TEST_PG is set (made and
// dropped with createdb and dropdb).
class TestDatabase {
 public:
  // nullptr when the backend is not available here.
  static std::unique_ptr<TestDatabase> Make(BackendKind kind);
  static std::string SkipReason(BackendKind kind);
  ~TestDatabase();

  const std::string& url() const { return url_; }
  const std::string& path() const { return path_; }  // SQLite only
  const std::string& dir() const { return dir_; }    // SQLite only

 private:
  TestDatabase() = default;
  std::string url_;
  std::string path_;
  std::string dir_;
  std::string pgName_;
};

class Router;

// Registers email through the router, which must accept any registration
// code, logs in and returns the token; empty when either fails.
std::string TestToken(Router& router, std::string_view email);

// Success, or a failure that shows the error's message.
testing::AssertionResult Ok(const vault::Error& err);

// A valid version of the entry with a 48-byte blob of fill bytes.
vault::Version TestVersion(std::string id, int64_t n, char fill);

// A blocking client connection to 127.0.0.1:port that sends raw bytes and
// reads HTTP/1.1 replies; a read gives up after 30 s without data.
class TestClient {
 public:
  explicit TestClient(uint16_t port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }

  // Whether all of data went out.
  bool Send(std::string_view data);
  // Whether bytes, or the end of the stream, arrive within ms.
  bool Readable(int ms);
  // The next reply's status line and headers with the blank line after
  // them; what came before the connection ended when it ends first.
  std::string Head();
  // The body that follows head, by its Content-Length.
  std::string Body(std::string_view head);
  // Whether the server ended the connection after what was read.
  bool Ended();

 private:
  bool fill();

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// The status code of a reply's head; 0 when it has none.
int StatusOf(std::string_view head);

}  // namespace server
