// Test helpers for the server's storage: a throwaway database of either
// backend, versions to push, and an assertion for errors. Linked into tests
// and benches only.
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

  BackendKind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  const std::string& path() const { return path_; }  // SQLite only
  const std::string& dir() const { return dir_; }    // SQLite only

  // Runs an SQL script on the database directly, beside any store: to make
  // the databases that earlier versions of the server left.
  vault::Error Exec(std::string_view script) const;

 private:
  TestDatabase() = default;
  BackendKind kind_ = BackendKind::kSqlite;
  std::string url_;
  std::string path_;
  std::string dir_;
  std::string pgName_;
};

// Success, or a failure that shows the error's message.
testing::AssertionResult Ok(const vault::Error& err);

// A valid version of the entry with a 48-byte blob of fill bytes.
vault::Version TestVersion(std::string id, int64_t n, char fill);

}  // namespace server
