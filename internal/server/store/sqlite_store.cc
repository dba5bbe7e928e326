// The SQLite backend: one writer thread owns the only writing connection and
// commits whatever writes queued up meanwhile in one transaction (group
// commit), so concurrent pushes share one fsync; reads use a pool of
// read-only connections beside it (WAL mode lets them run during a commit).
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/port/disk_file.h"
#include "internal/server/store/connection_pool.h"
#include "internal/server/store/put_plan.h"
#include "internal/server/store/schema.h"
#include "internal/server/store/server_time.h"
#include "internal/server/store/store.h"

namespace server {
namespace {

using vault::Errorf;

constexpr int kBusyTimeoutMs = 10000;
// Read connections open at once. Reads are short (a pull reads a page at
// a time), so a few serve many clients.
constexpr int kMaxReaders = 8;

Error sqliteError(sqlite3* db, std::string_view what) {
  return Errorf("sqlite: %s: %s", what, sqlite3_errmsg(db));
}

// A prepared statement with its bindings; finalised on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()),
                             &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& text(int i, std::string_view v) {
    if (ok()) {
      rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }
  // An empty blob is bound as a zero-length blob, never as NULL.
  Stmt& blob(int i, std::string_view v) {
    if (!ok()) return *this;
    rc_ = v.empty()
              ? sqlite3_bind_zeroblob(stmt_, i, 0)
              : sqlite3_bind_blob(stmt_, i, v.data(),
                                  static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& int64(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }

  // true with a row to read, false when done.
  Result<bool> step() {
    if (!ok()) return sqliteError(db_, "prepare");
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqliteError(db_, "step");
  }
  // Runs a statement that returns no rows.
  Error exec() {
    Result<bool> r = step();
    return r.ok() ? Error() : r.error();
  }

  int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) { return bytes(col); }
  std::string bytes(int col) {
    const void* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string()
                        : std::string(static_cast<const char*>(p), n);
  }

 private:
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

Error execAll(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) {
    return Error();
  }
  Error err = Errorf("sqlite: %s", msg != nullptr ? msg : "exec failed");
  sqlite3_free(msg);
  return err;
}

// A connection, closed when it goes.
struct CloseConn {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Conn = std::unique_ptr<sqlite3, CloseConn>;

Result<Conn> openConn(const std::string& path, bool readOnly) {
  const int flags = (readOnly ? SQLITE_OPEN_READONLY
                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Conn c(db);  // a failed open may still have made a handle to close
  if (rc != SQLITE_OK) {
    return Errorf("open %q: %s", path,
                  db != nullptr ? sqlite3_errmsg(db) : "out of memory");
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return c;
}

// The migration runner's view of a connection.
class SqliteSchemaConn final : public SchemaConn {
 public:
  explicit SqliteSchemaConn(sqlite3* db) : db_(db) {}
  Error Script(const std::string& sql) override {
    return execAll(db_, sql.c_str());
  }
  Error Exec(const std::string& sql,
             const std::vector<SqlParam>& params) override {
    Stmt q(db_, sql);
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      if (params[i].kind == SqlParam::Kind::kInt) {
        q.int64(at, params[i].num);
      } else {
        q.blob(at, params[i].bytes);
      }
    }
    return q.exec();
  }
  Result<int64_t> QueryInt(const std::string& sql) override {
    Stmt q(db_, sql);
    Result<bool> row = q.step();
    if (!row.ok()) return row.error();
    if (!*row) return Errorf("sqlite: %s: no row", sql);
    return q.integer(0);
  }

 private:
  sqlite3* db_;
};

// Migrates in one transaction that keeps other processes' migrations (and
// writes) out. Foreign keys are off meanwhile, since a step may make a
// table again, and SQLite takes that setting only outside a transaction;
// they are checked before the commit and back on after.
Error migrate(sqlite3* db) {
  Error err = execAll(db, "PRAGMA foreign_keys = OFF; BEGIN IMMEDIATE");
  if (!err) {
    SqliteSchemaConn conn(db);
    err = Migrate(conn, kSqliteDialect);
  }
  if (!err) {
    Stmt broken(db, "SELECT count(*) FROM pragma_foreign_key_check");
    Result<bool> row = broken.step();
    if (!row.ok()) {
      err = row.error();
    } else if (broken.integer(0) != 0) {
      err = Errorf("sqlite: migration left rows without their account");
    }
  }
  if (!err) err = execAll(db, "COMMIT");
  if (err) IgnoreError(execAll(db, "ROLLBACK"));  // the first error counts
  Error on = execAll(db, "PRAGMA foreign_keys = ON");
  return err ? err : on;
}

// Runs write jobs on one connection and thread, committing each group of
// jobs that queued up while the previous commit ran as one transaction.
// Each job runs inside its own savepoint, so one failed job leaves the rest
// of its group to commit.
class GroupWriter {
 public:
  using Job = std::function<Error(sqlite3*)>;

  explicit GroupWriter(Conn conn)
      : conn_(std::move(conn)), thread_([this] { loop(); }) {}
  ~GroupWriter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Runs job and returns once its effects are committed (or not).
  Error Run(Job job) {
    Pending p{std::move(job), {}};
    std::future<Error> done = p.done.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(p));
    }
    wake_.notify_one();
    return done.get();
  }

 private:
  struct Pending {
    Job job;
    std::promise<Error> done;
  };

  // The group being committed is a member rather than a local of this
  // thread: made with the writer, it is never memory that only a thread
  // starting up points to, which leak checkers can miss.
  void loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        group_.swap(queue_);
      }
      commitGroup(group_);
      group_.clear();
    }
  }

  void commitGroup(std::deque<Pending>& group) {
    sqlite3* db = conn_.get();
    std::vector<Error> results(group.size());
    Error begin = execAll(db, "BEGIN IMMEDIATE");
    if (begin) {
      for (Pending& p : group) p.done.set_value(begin);
      return;
    }
    for (size_t i = 0; i < group.size(); ++i) {
      Error err = execAll(db, "SAVEPOINT job");
      if (!err) err = group[i].job(db);
      if (err) IgnoreError(execAll(db, "ROLLBACK TO job"));
      // A failed RELEASE would leave the savepoint open; the COMMIT below
      // then reports it for the group.
      IgnoreError(execAll(db, "RELEASE job"));
      results[i] = err;
    }
    Error commit = execAll(db, "COMMIT");
    if (commit) {
      // Nothing of the group is on disk; every job has failed.
      IgnoreError(execAll(db, "ROLLBACK"));
      for (Error& r : results) {
        if (!r) r = commit;
      }
    }
    for (size_t i = 0; i < group.size(); ++i) {
      group[i].done.set_value(results[i]);
    }
  }

  Conn conn_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::deque<Pending> group_;  // the writer thread's alone
  bool stopping_ = false;
  std::thread thread_;
};

// Creates the directory (0700) and the file (0600) of a new database.
Error prepareFile(const std::string& path) {
  if (Error err = vault::MakeParentDirs(path)) return err;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %q: %s", path, vault::ErrnoText(errno));
  close(fd);
  return Error();
}

// An exclusive lock on the database file for the life of a serve; a second
// serve is refused at once. The lock (flock) is separate from the POSIX
// record locks SQLite takes, so neither disturbs the other.
Result<vault::FileLock> lockForServe(const std::string& path) {
  Result<vault::FileLock> lock =
      vault::LockFile(path, std::chrono::milliseconds(0));
  if (!lock.ok() && vault::Is(lock.error(), vault::kLockHeld)) {
    return Errorf("%s: %w", path, kDatabaseBusy);
  }
  return lock;
}

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, vault::FileLock lock, Conn writer)
      : path_(std::move(path)),
        memory_(path_ == ":memory:"),
        lock_(std::move(lock)),
        writer_(std::move(writer)) {}

  Error Ping() override {
    return read([](sqlite3* db) { return Stmt(db, "SELECT 1").exec(); });
  }

  Result<std::string> DecoySecret() override {
    std::string secret;
    Error err = read([&](sqlite3* db) {
      Stmt q(db, "SELECT value FROM meta WHERE name = 'decoy_secret'");
      Result<bool> row = q.step();
      if (!row.ok()) return row.error();
      if (!*row) return Errorf("database has no decoy secret");
      secret = q.bytes(0);
      return Error();
    });
    if (err) return err;
    return secret;
  }

  Error AddInvite(std::string_view codeHash) override {
    return writer_.Run([&](sqlite3* db) {
      return Stmt(db, "INSERT INTO invites (code_hash) VALUES (?)")
          .blob(1, codeHash)
          .exec();
    });
  }

  Error CreateAccount(const NewAccount& a,
                      std::optional<std::string_view> inviteHash) override {
    return writer_.Run([&](sqlite3* db) -> Error {
      if (inviteHash) {
        Error err = Stmt(db, "DELETE FROM invites WHERE code_hash = ?")
                        .blob(1, *inviteHash)
                        .exec();
        if (err) return err;
        if (sqlite3_changes(db) != 1) return kCodeRejected;
      }
      Stmt taken(db, "SELECT 1 FROM accounts WHERE email_fold = ?");
      Result<bool> row = taken.blob(1, a.EmailFold).step();
      if (!row.ok()) return row.error();
      if (*row) return kEmailTaken;
      return Stmt(db,
                  "INSERT INTO accounts (email_fold, header, auth_hash) "
                  "VALUES (?, ?, ?)")
          .blob(1, a.EmailFold)
          .text(2, a.HeaderJson)
          .blob(3, a.AuthHash)
          .exec();
    });
  }

  Result<Account> FindAccount(std::string_view emailFold) override {
    Account acct;
    Error err = read([&](sqlite3* db) -> Error {
      Stmt q(db, SelectColumns(kAccountColumns,
                               "FROM accounts WHERE email_fold = ?"));
      Result<bool> row = q.blob(1, emailFold).step();
      if (!row.ok()) return row.error();
      if (!*row) return kNotFound;
      acct = AccountFromRow(q);
      return Error();
    });
    if (err) return err;
    return acct;
  }

  Error ReplaceCredentials(int64_t account, std::string_view headerJson,
                           std::string_view authHash) override {
    return writer_.Run([&](sqlite3* db) -> Error {
      Error err =
          Stmt(db, "UPDATE accounts SET header = ?, auth_hash = ? WHERE id = ?")
              .text(1, headerJson)
              .blob(2, authHash)
              .int64(3, account)
              .exec();
      if (err) return err;
      if (sqlite3_changes(db) != 1) return kNotFound;
      return Stmt(db, "DELETE FROM tokens WHERE account_id = ?")
          .int64(1, account)
          .exec();
    });
  }

  Error AddToken(int64_t account, std::string_view tokenHash, Micros now,
                 Micros expires) override {
    return writer_.Run([&](sqlite3* db) -> Error {
      Error err =
          Stmt(db,
               "DELETE FROM tokens WHERE account_id = ? AND expires_us <= ?")
              .int64(1, account)
              .int64(2, now)
              .exec();
      if (err) return err;
      return Stmt(db,
                  "INSERT INTO tokens (token_hash, account_id, expires_us) "
                  "VALUES (?, ?, ?)")
          .blob(1, tokenHash)
          .int64(2, account)
          .int64(3, expires)
          .exec();
    });
  }

  Result<int64_t> TokenAccount(std::string_view tokenHash,
                               Micros now) override {
    int64_t account = 0;
    Error err = read([&](sqlite3* db) -> Error {
      Stmt q(db,
             "SELECT account_id FROM tokens WHERE token_hash = ? "
             "AND expires_us > ?");
      Result<bool> row = q.blob(1, tokenHash).int64(2, now).step();
      if (!row.ok()) return row.error();
      if (!*row) return kNotFound;
      account = q.integer(0);
      return Error();
    });
    if (err) return err;
    return account;
  }

  Result<std::vector<PutOutcome>> PutVersions(
      int64_t account, const std::vector<vault::Version>& versions,
      Micros now) override {
    std::vector<PutOutcome> out;
    Error err = writer_.Run([&](sqlite3* db) -> Error {
      out.clear();
      return putVersions(db, account, versions, now, out);
    });
    if (err) return err;
    return out;
  }

  Result<std::vector<vault::Version>> ListVersions(int64_t account,
                                                   std::optional<Micros> after,
                                                   size_t maxBytes) override {
    std::vector<vault::Version> out;
    Error err = read([&](sqlite3* db) -> Error {
      Stmt q(db, SelectColumns(kVersionColumns,
                               ", json_size FROM versions WHERE account_id = ? "
                               "AND server_us > ? ORDER BY server_us"));
      q.int64(1, account)
          .int64(2, after.value_or(std::numeric_limits<Micros>::min()));
      size_t total = 2;  // the brackets
      for (;;) {
        Result<bool> row = q.step();
        if (!row.ok()) return row.error();
        if (!*row) return Error();
        const size_t size =
            static_cast<size_t>(q.integer(5)) + (out.empty() ? 0 : 1);
        if (!out.empty() && total + size > maxBytes) return Error();
        total += size;
        out.push_back(VersionFromRow(q));
      }
    });
    if (err) return err;
    return out;
  }

  // The one writer runs each attempt's statements alone, so the counts of
  // attempts made at once are distinct.
  Result<std::vector<AttemptCount>> CountAttempt(
      const std::vector<std::string>& keys, Micros now,
      Micros window) override {
    std::vector<AttemptCount> out;
    Error err = writer_.Run([&](sqlite3* db) -> Error {
      out.clear();
      Error e = Stmt(db, "DELETE FROM login_attempts WHERE window_us <= ?")
                    .int64(1, now - 2 * window)
                    .exec();
      for (const std::string& key : keys) {
        if (e) return e;
        Stmt q(db,
               "INSERT INTO login_attempts (key, count, window_us) "
               "VALUES (?1, 1, ?2) ON CONFLICT (key) DO UPDATE SET "
               "count = CASE WHEN window_us <= ?3 THEN 1 ELSE count + 1 END, "
               "window_us = CASE WHEN window_us <= ?3 THEN ?2 "
               "ELSE window_us END "
               "RETURNING count, window_us");
        Result<bool> row =
            q.blob(1, key).int64(2, now).int64(3, now - window).step();
        if (!row.ok()) return row.error();
        if (!*row) return Errorf("sqlite: an attempt was not counted");
        out.push_back({q.integer(0), q.integer(1)});
        e = q.exec();  // steps past the returned row
      }
      return e;
    });
    if (err) return err;
    return out;
  }

  Error ForgiveAttempt(const std::vector<std::string>& keys) override {
    return writer_.Run([&](sqlite3* db) -> Error {
      Error err;
      for (const std::string& key : keys) {
        if (err) break;
        err = Stmt(db,
                   "UPDATE login_attempts SET count = count - 1 "
                   "WHERE key = ? AND count > 0")
                  .blob(1, key)
                  .exec();
      }
      return err;
    });
  }

 private:
  static Error putVersions(sqlite3* db, int64_t account,
                           const std::vector<vault::Version>& versions,
                           Micros now, std::vector<PutOutcome>& out) {
    Stmt last(db, "SELECT last_server_us FROM accounts WHERE id = ?");
    Result<bool> row = last.int64(1, account).step();
    if (!row.ok()) return row.error();
    if (!*row) return kNotFound;
    std::vector<vault::Version> held;
    for (const vault::Version& v : versions) {
      Stmt q(db, SelectColumns(kVersionColumns,
                               "FROM versions WHERE account_id = ? AND "
                               "entry_id = ? AND n = ?"));
      row = q.int64(1, account).text(2, v.EntryID).int64(3, v.N).step();
      if (!row.ok()) return row.error();
      if (*row) held.push_back(VersionFromRow(q));
    }
    PutPlan plan = PlanPut(versions, held, now, last.integer(0));
    for (const Stamped& s : plan.inserts) {
      Error err = Stmt(db,
                       "INSERT INTO versions (account_id, entry_id, n, blob, "
                       "created_at, server_us, json_size) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)")
                      .int64(1, account)
                      .text(2, s.version.EntryID)
                      .int64(3, s.version.N)
                      .blob(4, s.version.Blob.value_or(""))
                      .text(5, s.version.CreatedAt.Format())
                      .int64(6, s.serverTime)
                      .int64(7, static_cast<int64_t>(s.jsonSize))
                      .exec();
      if (err) return err;
    }
    out = std::move(plan.outcomes);
    return Stmt(db, "UPDATE accounts SET last_server_us = ? WHERE id = ?")
        .int64(1, plan.last)
        .int64(2, account)
        .exec();
  }

  // Runs fn on a read-only connection; an in-memory database has only the
  // writer's, so its reads queue behind the writes. At most kMaxReaders
  // are open, since each keeps a page cache of its own; a read past that
  // waits for one.
  Error read(const std::function<Error(sqlite3*)>& fn) {
    if (memory_) return writer_.Run(fn);
    Result<Conn> c = readers_.Take([this] { return openConn(path_, true); });
    if (!c.ok()) return c.error();
    Error err = fn(c->get());
    readers_.Give(std::move(*c));
    return err;
  }

  const std::string path_;
  const bool memory_;
  vault::FileLock lock_;  // held by a serve, else empty
  ConnectionPool<Conn> readers_{kMaxReaders};
  GroupWriter writer_;  // last: its thread stops before the rest goes
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path,
                                               OpenMode mode) {
  const bool memory = path == ":memory:";
  vault::FileLock lock;
  if (!memory) {
    Error err = prepareFile(path);
    if (err) return err;
    if (mode == OpenMode::kServe) {
      Result<vault::FileLock> l = lockForServe(path);
      if (!l.ok()) return l.error();
      lock = std::move(*l);
    }
  }
  Result<Conn> conn = openConn(path, false);
  if (!conn.ok()) return conn.error();
  sqlite3* db = conn->get();
  // Durable before acknowledged: every commit reaches the disk. The
  // migration turns foreign keys on once it is done.
  Error err =
      execAll(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL");
  if (!err) err = migrate(db);
  if (err) return Errorf("open %q: %w", path, err);
  return std::unique_ptr<Store>(
      std::make_unique<SqliteStore>(path, std::move(lock), std::move(*conn)));
}

namespace {

// Copies the database of src into the (empty) file at dest.
Error copyDatabase(sqlite3* src, const std::string& dest) {
  Result<Conn> dst = openConn(dest, false);
  if (!dst.ok()) return dst.error();
  sqlite3* to = dst->get();
  sqlite3_backup* b = sqlite3_backup_init(to, "main", src, "main");
  if (b == nullptr) return sqliteError(to, "backup");
  // One step copies every page under one read transaction, so the copy is
  // one consistent state however the serve writes meanwhile.
  int rc;
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY ||
         rc == SQLITE_LOCKED) {
    sqlite3_sleep(50);
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return sqliteError(to, "backup");
  // The copy is a self-contained file: no write-ahead log beside it.
  return execAll(to, "PRAGMA journal_mode = DELETE");
}

}  // namespace

Error BackupSqlite(const std::string& path, const std::string& dest) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Errorf("open %q: %s", path, vault::ErrnoText(errno));
  }
  // Read-write, since a read-only connection cannot set up the shared
  // memory of a write-ahead log when no serve runs; it writes nothing.
  Result<Conn> src = openConn(path, false);
  if (!src.ok()) return src.error();
  return vault::ReplaceFileWith(dest, [&](const std::string& tmp) {
    return copyDatabase(src->get(), tmp);
  });
}

}  // namespace server
