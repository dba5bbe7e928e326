#include "internal/server/store/testutil.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace server {

std::string_view BackendName(BackendKind k) {
  return k == BackendKind::kSqlite ? "SQLite" : "PostgreSQL";
}

std::unique_ptr<TestDatabase> TestDatabase::Make(BackendKind kind) {
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->kind_ = kind;
  if (kind == BackendKind::kSqlite) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                       "/ks-server-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return nullptr;
    db->dir_ = tmpl;
    db->path_ = tmpl + "/server.db";
    db->url_ = "sqlite:" + db->path_;
    return db;
  }
  const char* pg = std::getenv("KS_SERVER_TEST_PG");
  if (pg == nullptr || *pg == '\0') return nullptr;
  static std::atomic<int> counter{0};
  db->pgName_ =
      "ks_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  if (std::system(("createdb " + db->pgName_).c_str()) != 0) return nullptr;
  db->url_ = "postgresql:///" + db->pgName_;
  return db;
}

std::string TestDatabase::SkipReason(BackendKind kind) {
  if (kind == BackendKind::kSqlite) return "no temporary directory";
  return "PostgreSQL tests skipped: KS_SERVER_TEST_PG is not set (make test "
         "runs them in a throwaway cluster through pg_virtualenv)";
}

TestDatabase::~TestDatabase() {
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  if (!pgName_.empty()) {
    // The outcome does not matter: the cluster is thrown away afterwards.
    [[maybe_unused]] int rc =
        std::system(("dropdb --force " + pgName_).c_str());
  }
}

vault::Error TestDatabase::Exec(std::string_view script) const {
  const std::string sql(script);
  if (kind_ == BackendKind::kSqlite) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path_.c_str(), &db);
    char* msg = nullptr;
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    vault::Error err;
    if (rc != SQLITE_OK) {
      err = vault::Errorf("sqlite: %s",
                          msg != nullptr ? msg : sqlite3_errmsg(db));
    }
    sqlite3_free(msg);
    sqlite3_close(db);
    return err;
  }
  PGconn* pg = PQconnectdb(url_.c_str());
  vault::Error err;
  if (PQstatus(pg) != CONNECTION_OK) {
    err = vault::Errorf("postgresql: %s", PQerrorMessage(pg));
  } else {
    PGresult* r = PQexec(pg, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK &&
        PQresultStatus(r) != PGRES_TUPLES_OK) {
      err = vault::Errorf("postgresql: %s", PQresultErrorMessage(r));
    }
    PQclear(r);
  }
  PQfinish(pg);
  return err;
}

testing::AssertionResult Ok(const vault::Error& err) {
  if (!err) return testing::AssertionSuccess();
  return testing::AssertionFailure() << err.message();
}

vault::Version TestVersion(std::string id, int64_t n, char fill) {
  vault::Version v;
  v.EntryID = std::move(id);
  v.N = n;
  v.Blob = std::string(48, fill);
  v.CreatedAt = vault::Time::FromUnix(1'700'000'000 + n, 500'000'000);
  return v;
}

}  // namespace server
