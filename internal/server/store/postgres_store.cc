// The PostgreSQL backend, for several ks-server instances on one database:
// every piece of shared state (tokens, failed logins, each account's latest
// server time) lives in the database, and a push takes its account's row
// lock, so instances need nothing from one another. Commits of concurrent
// sessions share WAL flushes inside PostgreSQL itself (its group commit).
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/server/store/connection_pool.h"
#include "internal/server/store/put_plan.h"
#include "internal/server/store/schema.h"
#include "internal/server/store/server_time.h"
#include "internal/server/store/store.h"

namespace server {
namespace {

using vault::Errorf;

// Connections per instance: several instances must stay within the
// server's max_connections (100 by default).
constexpr int kMaxConnections = 16;
// No version's JSON form is shorter (its member names, a 24-digit id, a
// 40-byte blob and two times take more), which bounds how many fit a pull.
constexpr size_t kMinVersionJson = 100;
// Serialises schema changes of instances that start together.
constexpr int64_t kMigrationLockId = 0x6b732d736572;  // "ks-ser"

// A connection, closed when it goes.
struct FinishConn {
  void operator()(PGconn* pg) const { PQfinish(pg); }
};
using Conn = std::unique_ptr<PGconn, FinishConn>;

// One statement parameter, sent as text or (for byte strings) binary.
struct Param {
  std::string value;
  bool binary = false;
};
Param text(std::string_view v) { return {std::string(v), false}; }
Param bytes(std::string_view v) { return {std::string(v), true}; }
Param int64(int64_t v) { return {std::to_string(v), false}; }
// A text array literal: every element double-quoted, with backslashes and
// quotes escaped, so any text travels as one element.
Param arrayParam(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : item) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return {std::move(out), false};
}

class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  ~Rows() { PQclear(r_); }
  Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  const PGresult* raw() const { return r_; }
  int size() const { return PQntuples(r_); }
  bool isNull(int row, int col) const { return PQgetisnull(r_, row, col); }
  int affected() const {
    int64_t n = 0;
    const char* s = PQcmdTuples(r_);
    std::from_chars(s, s + std::char_traits<char>::length(s), n);
    return static_cast<int>(n);
  }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), PQgetlength(r_, row, col));
  }
  int64_t integer(int row, int col) const {
    int64_t v = 0;
    const char* s = PQgetvalue(r_, row, col);
    std::from_chars(s, s + PQgetlength(r_, row, col), v);
    return v;
  }
  // A bytea column in PostgreSQL's text (hex) output.
  std::string bytes(int row, int col) const {
    size_t n = 0;
    unsigned char* p = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col)), &n);
    if (p == nullptr) return std::string();
    std::string out(reinterpret_cast<char*>(p), n);
    PQfreemem(p);
    return out;
  }

 private:
  PGresult* r_;
};

// The SQLSTATE of a unique violation.
constexpr std::string_view kUniqueViolation = "23505";
inline const Error kUniqueViolated = Error::Sentinel("unique violation");

// One statement and its parameters, in the arrays libpq takes.
struct Statement {
  const char* sql;
  std::vector<Param> params;

  template <typename Send>
  auto send(Send sendFn) const {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& p : params) {
      values.push_back(p.value.data());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    return sendFn(sql, static_cast<int>(params.size()), values.data(),
                  lengths.data(), formats.data());
  }
};

// The error of a result, or none when it succeeded.
Error resultError(PGconn* pg, const PGresult* r) {
  const ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Error();
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string msg = r != nullptr ? PQresultErrorMessage(r) : "";
  if (msg.empty()) msg = PQerrorMessage(pg);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) {
    msg.pop_back();
  }
  if (state != nullptr && state == kUniqueViolation) {
    return Errorf("postgresql: %s: %w", msg, kUniqueViolated);
  }
  return Errorf("postgresql: %s", msg);
}

Result<Rows> exec(PGconn* pg, const char* sql,
                  const std::vector<Param>& params = {}) {
  Rows rows(Statement{sql, params}.send([pg](const char* q, int n,
                                             const char* const* v, const int* l,
                                             const int* f) {
    return PQexecParams(pg, q, n, nullptr, v, l, f, 0);
  }));
  Error err = resultError(pg, rows.raw());
  if (err) return err;
  return rows;
}

// Sends the statements in one round trip (libpq's pipeline mode) and
// returns their results in order. The server runs them one after another;
// after a failed one it skips the rest, and the first error is returned.
Result<std::vector<Rows>> pipeline(PGconn* pg,
                                   const std::vector<Statement>& stmts) {
  if (PQenterPipelineMode(pg) != 1) {
    return Errorf("postgresql: pipeline: %s", PQerrorMessage(pg));
  }
  for (const Statement& s : stmts) {
    const int sent = s.send([pg](const char* q, int n, const char* const* v,
                                 const int* l, const int* f) {
      return PQsendQueryParams(pg, q, n, nullptr, v, l, f, 0);
    });
    // A connection that cannot take a query is dropped by the caller.
    if (sent != 1) return Errorf("postgresql: %s", PQerrorMessage(pg));
  }
  if (PQpipelineSync(pg) != 1) {
    return Errorf("postgresql: %s", PQerrorMessage(pg));
  }
  std::vector<Rows> out;
  Error first;
  for (;;) {
    PGresult* r = PQgetResult(pg);
    if (r == nullptr) {
      // The end of one statement's results; a broken connection sends none.
      if (PQstatus(pg) != CONNECTION_OK) {
        return Errorf("postgresql: %s", PQerrorMessage(pg));
      }
      continue;
    }
    Rows rows(r);
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st != PGRES_PIPELINE_ABORTED && !first) first = resultError(pg, r);
    out.push_back(std::move(rows));
  }
  if (PQexitPipelineMode(pg) != 1) {
    return Errorf("postgresql: pipeline: %s", PQerrorMessage(pg));
  }
  if (first) return first;
  return out;
}

Error run(PGconn* pg, const char* sql, const std::vector<Param>& params = {}) {
  Result<Rows> r = exec(pg, sql, params);
  return r.ok() ? Error() : r.error();
}

// Several statements without parameters (the schema), which only the
// simple query protocol takes.
Error runScript(PGconn* pg, const char* sql) {
  Rows rows(PQexec(pg, sql));
  if (PQresultStatus(rows.raw()) == PGRES_COMMAND_OK) return Error();
  return Errorf("postgresql: %s", PQresultErrorMessage(rows.raw()));
}

// The migration runner's view of a connection.
class PostgresSchemaConn final : public SchemaConn {
 public:
  explicit PostgresSchemaConn(PGconn* pg) : pg_(pg) {}
  Error Script(const std::string& sql) override {
    return runScript(pg_, sql.c_str());
  }
  Error Exec(const std::string& sql,
             const std::vector<SqlParam>& params) override {
    std::vector<Param> ps;
    for (const SqlParam& p : params) {
      ps.push_back(p.kind == SqlParam::Kind::kInt ? int64(p.num)
                                                  : bytes(p.bytes));
    }
    return run(pg_, sql.c_str(), ps);
  }
  Result<int64_t> QueryInt(const std::string& sql) override {
    Result<Rows> r = exec(pg_, sql.c_str());
    if (!r.ok()) return r.error();
    if (r->size() == 0) return Errorf("postgresql: %s: no row", sql);
    return r->integer(0, 0);
  }

 private:
  PGconn* pg_;
};

// One row of a result, as the schema's readers take it.
struct RowAt {
  const Rows& rows;
  int row;
  std::string text(int col) const { return rows.text(row, col); }
  int64_t integer(int col) const { return rows.integer(row, col); }
  std::string bytes(int col) const { return rows.bytes(row, col); }
};

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(std::string uri) : uri_(std::move(uri)) {}

  // In one transaction under an advisory lock, which keeps instances that
  // start together from migrating at once.
  Error Migrate() {
    return tx([](PGconn* pg) -> Error {
      Error err = run(pg, "SELECT pg_advisory_xact_lock($1)",
                      {int64(kMigrationLockId)});
      if (err) return err;
      PostgresSchemaConn conn(pg);
      return server::Migrate(conn, kPostgresDialect);
    });
  }

  Error Ping() override {
    return with([](PGconn* pg) { return run(pg, "SELECT 1"); });
  }

  Result<std::string> DecoySecret() override {
    std::string secret;
    Error err = with([&](PGconn* pg) -> Error {
      Result<Rows> r =
          exec(pg, "SELECT value FROM meta WHERE name = 'decoy_secret'");
      if (!r.ok()) return r.error();
      if (r->size() != 1) return Errorf("database has no decoy secret");
      secret = r->bytes(0, 0);
      return Error();
    });
    if (err) return err;
    return secret;
  }

  Error AddInvite(std::string_view codeHash) override {
    return with([&](PGconn* pg) {
      return run(pg, "INSERT INTO invites (code_hash) VALUES ($1)",
                 {bytes(codeHash)});
    });
  }

  Error CreateAccount(const NewAccount& a,
                      std::optional<std::string_view> inviteHash) override {
    Error err = tx([&](PGconn* pg) -> Error {
      if (inviteHash) {
        Result<Rows> r = exec(pg, "DELETE FROM invites WHERE code_hash = $1",
                              {bytes(*inviteHash)});
        if (!r.ok()) return r.error();
        if (r->affected() != 1) return kCodeRejected;
      }
      return run(pg,
                 "INSERT INTO accounts (email_fold, header, auth_hash) "
                 "VALUES ($1, $2, $3)",
                 {bytes(a.EmailFold), text(a.HeaderJson), bytes(a.AuthHash)});
    });
    if (vault::Is(err, kUniqueViolated)) return kEmailTaken;
    return err;
  }

  Result<Account> FindAccount(std::string_view emailFold) override {
    Account acct;
    Error err = with([&](PGconn* pg) -> Error {
      static const std::string kFind =
          SelectColumns(kAccountColumns, "FROM accounts WHERE email_fold = $1");
      Result<Rows> r = exec(pg, kFind.c_str(), {bytes(emailFold)});
      if (!r.ok()) return r.error();
      if (r->size() == 0) return kNotFound;
      RowAt row{*r, 0};
      acct = AccountFromRow(row);
      return Error();
    });
    if (err) return err;
    return acct;
  }

  Error ReplaceCredentials(int64_t account, std::string_view headerJson,
                           std::string_view authHash) override {
    return tx([&](PGconn* pg) -> Error {
      Result<Rows> r = exec(
          pg, "UPDATE accounts SET header = $1, auth_hash = $2 WHERE id = $3",
          {text(headerJson), bytes(authHash), int64(account)});
      if (!r.ok()) return r.error();
      if (r->affected() != 1) return kNotFound;
      return run(pg, "DELETE FROM tokens WHERE account_id = $1",
                 {int64(account)});
    });
  }

  Error AddToken(int64_t account, std::string_view tokenHash, Micros now,
                 Micros expires) override {
    return tx([&](PGconn* pg) -> Error {
      Error err = run(pg,
                      "DELETE FROM tokens WHERE account_id = $1 "
                      "AND expires_us <= $2",
                      {int64(account), int64(now)});
      if (err) return err;
      return run(pg,
                 "INSERT INTO tokens (token_hash, account_id, expires_us) "
                 "VALUES ($1, $2, $3)",
                 {bytes(tokenHash), int64(account), int64(expires)});
    });
  }

  Result<int64_t> TokenAccount(std::string_view tokenHash,
                               Micros now) override {
    int64_t account = 0;
    Error err = with([&](PGconn* pg) -> Error {
      Result<Rows> r = exec(pg,
                            "SELECT account_id FROM tokens "
                            "WHERE token_hash = $1 AND expires_us > $2",
                            {bytes(tokenHash), int64(now)});
      if (!r.ok()) return r.error();
      if (r->size() == 0) return kNotFound;
      account = r->integer(0, 0);
      return Error();
    });
    if (err) return err;
    return account;
  }

  Result<std::vector<PutOutcome>> PutVersions(
      int64_t account, const std::vector<vault::Version>& versions,
      Micros now) override {
    std::vector<PutOutcome> out;
    Error err = with([&](PGconn* pg) -> Error {
      Error e = putVersions(pg, account, versions, now, out);
      if (e && PQstatus(pg) == CONNECTION_OK &&
          PQtransactionStatus(pg) != PQTRANS_IDLE) {
        IgnoreError(run(pg, "ROLLBACK"));  // the first error counts
      }
      return e;
    });
    if (err) return err;
    return out;
  }

  Result<std::vector<vault::Version>> ListVersions(int64_t account,
                                                   std::optional<Micros> after,
                                                   size_t maxBytes) override {
    std::vector<vault::Version> out;
    Error err = with([&](PGconn* pg) -> Error {
      const Micros from = after.value_or(std::numeric_limits<Micros>::min());
      // From the sizes alone: the newest server time up to which the
      // versions fit (the brackets, and a comma between two: 1 + the sum
      // of size + 1), or the first one's when not even it fits. Only so
      // many versions can fit, which bounds the rows this reads.
      const int64_t fitting =
          static_cast<int64_t>(maxBytes / kMinVersionJson) + 1;
      Result<Rows> end =
          exec(pg,
               "SELECT coalesce(max(server_us) FILTER (WHERE running <= $3), "
               "min(server_us)) FROM (SELECT server_us, sum(json_size + 1) "
               "OVER (ORDER BY server_us) AS running FROM versions "
               "WHERE account_id = $1 AND server_us > $2 ORDER BY server_us "
               "LIMIT $4) AS t",
               {int64(account), int64(from),
                int64(static_cast<int64_t>(maxBytes) - 1), int64(fitting)});
      if (!end.ok()) return end.error();
      if (end->isNull(0, 0)) return Error();
      static const std::string kList = SelectColumns(
          kVersionColumns,
          "FROM versions WHERE account_id = $1 AND server_us > $2 AND "
          "server_us <= $3 ORDER BY server_us");
      Result<Rows> r =
          exec(pg, kList.c_str(),
               {int64(account), int64(from), int64(end->integer(0, 0))});
      if (!r.ok()) return r.error();
      out.reserve(r->size());
      for (int i = 0; i < r->size(); ++i) {
        RowAt row{*r, i};
        out.push_back(VersionFromRow(row));
      }
      return Error();
    });
    if (err) return err;
    return out;
  }

  // One statement that takes every key's row lock in the order of the
  // keys' bytes, so concurrent attempts under one key, from any instance,
  // count one after another, and two attempts never wait for each other
  // in a circle.
  Result<std::vector<AttemptCount>> CountAttempt(
      const std::vector<std::string>& keys, Micros now,
      Micros window) override {
    std::vector<std::string> hex;
    for (const std::string& key : keys) hex.push_back(vault::HexEncode(key));
    std::vector<AttemptCount> out(keys.size());
    Error err = with([&](PGconn* pg) -> Error {
      Result<Rows> r = exec(
          pg,
          "INSERT INTO login_attempts AS a (key, count, window_us) "
          "SELECT decode(k, 'hex'), 1, $2::bigint "
          "FROM unnest($1::text[]) AS k ORDER BY decode(k, 'hex') "
          "ON CONFLICT (key) DO UPDATE SET "
          "count = CASE WHEN a.window_us <= $3::bigint THEN 1 "
          "ELSE a.count + 1 END, "
          "window_us = CASE WHEN a.window_us <= $3::bigint THEN $2::bigint "
          "ELSE a.window_us END "
          "RETURNING encode(key, 'hex'), count, window_us",
          {arrayParam(hex), int64(now), int64(now - window)});
      if (!r.ok()) return r.error();
      if (r->size() != static_cast<int>(keys.size())) {
        return Errorf("postgresql: an attempt was not counted");
      }
      for (int i = 0; i < r->size(); ++i) {
        const auto at = std::find(hex.begin(), hex.end(), r->text(i, 0));
        if (at == hex.end()) return Errorf("postgresql: unknown attempt key");
        out[at - hex.begin()] = {r->integer(i, 1), r->integer(i, 2)};
      }
      return Error();
    });
    if (err) return err;
    forgetOldAttempts(now - 2 * window);
    return out;
  }

  // Key by key, in the order CountAttempt locks them.
  Error ForgiveAttempt(const std::vector<std::string>& keys) override {
    if (keys.empty()) return Error();
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::vector<Statement> updates;
    for (const std::string& key : sorted) {
      updates.push_back(
          {"UPDATE login_attempts SET count = count - 1 "
           "WHERE key = $1 AND count > 0",
           {bytes(key)}});
    }
    return with([&](PGconn* pg) -> Error {
      Result<std::vector<Rows>> done = pipeline(pg, updates);
      return done.ok() ? Error() : done.error();
    });
  }

 private:
  // At most once a minute: rows of windows that ended before `before`. The
  // rows another attempt holds are skipped rather than waited for, so this
  // never waits on (or for) a login.
  void forgetOldAttempts(Micros before) {
    const Micros now = NowMicros();
    Micros last = lastForget_.load();
    if (now - last < 60'000'000 ||
        !lastForget_.compare_exchange_strong(last, now)) {
      return;
    }
    // A failed clean-up is tried again in a minute; the rows stay harmless.
    IgnoreError(with([&](PGconn* pg) {
      return run(pg,
                 "DELETE FROM login_attempts WHERE key IN (SELECT key FROM "
                 "login_attempts WHERE window_us <= $1 LIMIT 1000 "
                 "FOR UPDATE SKIP LOCKED)",
                 {int64(before)});
    }));
  }

  // Two round trips whatever the number of versions: one begins the
  // transaction, locks the account row and reads the slots the push names;
  // one inserts the new versions, moves the account's latest time and
  // commits. The caller rolls back an unfinished transaction.
  static Error putVersions(PGconn* pg, int64_t account,
                           const std::vector<vault::Version>& versions,
                           Micros now, std::vector<PutOutcome>& out) {
    std::vector<std::string> ids;
    std::vector<std::string> ns;
    for (const vault::Version& v : versions) {
      ids.push_back(v.EntryID);
      ns.push_back(std::to_string(v.N));
    }
    // The row lock orders every push of the account, across instances too,
    // so server times are assigned one after another. The slots are read by
    // a statement of their own, which starts once the lock is held: a
    // statement that waited for the lock still sees the rows of its own
    // start, not those the push it waited for has just committed.
    static const std::string kSlots = SelectColumns(
        kVersionColumns,
        "FROM versions WHERE account_id = $1 AND (entry_id, n) IN "
        "(SELECT * FROM unnest($2::text[], $3::bigint[]))");
    Result<std::vector<Rows>> read = pipeline(
        pg,
        {{"BEGIN", {}},
         {"SELECT last_server_us FROM accounts WHERE id = $1 FOR UPDATE",
          {int64(account)}},
         {kSlots.c_str(), {int64(account), arrayParam(ids), arrayParam(ns)}}});
    if (!read.ok()) return read.error();
    const Rows& last = (*read)[1];
    const Rows& slots = (*read)[2];
    if (last.size() == 0) return kNotFound;
    std::vector<vault::Version> held;
    for (int i = 0; i < slots.size(); ++i) {
      RowAt row{slots, i};
      held.push_back(VersionFromRow(row));
    }
    PutPlan plan = PlanPut(versions, held, now, last.integer(0, 0));
    std::vector<Statement> write;
    if (!plan.inserts.empty()) write.push_back(insertStatement(account, plan));
    write.push_back({"COMMIT", {}});
    Result<std::vector<Rows>> done = pipeline(pg, write);
    if (!done.ok()) return done.error();
    out = std::move(plan.outcomes);
    return Error();
  }

  static Statement insertStatement(int64_t account, const PutPlan& plan) {
    std::vector<std::string> cols[6];
    for (const Stamped& s : plan.inserts) {
      cols[0].push_back(s.version.EntryID);
      cols[1].push_back(std::to_string(s.version.N));
      cols[2].push_back(vault::HexEncode(s.version.Blob.value_or("")));
      cols[3].push_back(s.version.CreatedAt.Format());
      cols[4].push_back(std::to_string(s.serverTime));
      cols[5].push_back(std::to_string(s.jsonSize));
    }
    return {
        "WITH ins AS (INSERT INTO versions (account_id, entry_id, n, "
        "blob, created_at, server_us, json_size) "
        "SELECT $1, e, n, decode(b, 'hex'), c, s, j FROM unnest("
        "$2::text[], $3::bigint[], $4::text[], $5::text[], "
        "$6::bigint[], $7::bigint[]) AS t(e, n, b, c, s, j)) "
        "UPDATE accounts SET last_server_us = $8 WHERE id = $1",
        {int64(account), arrayParam(cols[0]), arrayParam(cols[1]),
         arrayParam(cols[2]), arrayParam(cols[3]), arrayParam(cols[4]),
         arrayParam(cols[5]), int64(plan.last)}};
  }

  // Runs fn in one transaction on a pooled connection.
  Error tx(const std::function<Error(PGconn*)>& fn) {
    return with([&](PGconn* pg) -> Error {
      Error err = run(pg, "BEGIN");
      if (err) return err;
      err = fn(pg);
      if (!err) err = run(pg, "COMMIT");
      if (err) IgnoreError(run(pg, "ROLLBACK"));  // the first error counts
      return err;
    });
  }

  // Runs fn on a pooled connection; a connection that broke is dropped.
  // At most kMaxConnections are open; a caller past that waits for one.
  Error with(const std::function<Error(PGconn*)>& fn) {
    Result<Conn> c = pool_.Take([this] { return connect(uri_); });
    if (!c.ok()) return c.error();
    Error err = fn(c->get());
    const bool reusable = PQstatus(c->get()) == CONNECTION_OK &&
                          PQtransactionStatus(c->get()) == PQTRANS_IDLE &&
                          PQpipelineStatus(c->get()) == PQ_PIPELINE_OFF;
    if (!reusable) c->reset();
    pool_.Give(std::move(*c));
    return err;
  }

 public:
  static Result<Conn> connect(const std::string& uri) {
    Conn c(PQconnectdb(uri.c_str()));
    if (c == nullptr) return Errorf("postgresql: out of memory");
    if (PQstatus(c.get()) != CONNECTION_OK) {
      // libpq's message spans lines, and it goes into a line of the log.
      std::string msg;
      for (char ch : std::string_view(PQerrorMessage(c.get()))) {
        const bool space = ch == '\n' || ch == '\t' || ch == ' ';
        if (space && (msg.empty() || msg.back() == ' ')) continue;
        msg += space ? ' ' : ch;
      }
      while (!msg.empty() && msg.back() == ' ') msg.pop_back();
      return Errorf("postgresql: connect: %s: %w", msg, kUnreachable);
    }
    // Notices (such as "relation already exists, skipping") would go to
    // stderr between the request log lines.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    return c;
  }

 private:
  const std::string uri_;
  std::atomic<Micros> lastForget_{0};
  ConnectionPool<Conn> pool_{kMaxConnections};
};

}  // namespace

Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& uri) {
  // A URI libpq cannot read never opens, however long one waits.
  char* why = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &why);
  if (parsed == nullptr) {
    Error err = Errorf("postgresql: %s", why != nullptr ? why : "bad URI");
    PQfreemem(why);
    return err;
  }
  PQconninfoFree(parsed);
  auto store = std::make_unique<PostgresStore>(uri);
  Error err = store->Migrate();
  if (err) return err;
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace server
