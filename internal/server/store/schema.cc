#include "internal/server/store/schema.h"

#include <iterator>

#include "internal/crypto/crypto.h"

namespace server {
namespace {

using vault::Errorf;

// One step of the schema: what both dialects run, then what only one of
// them does. A database records the steps it has; a step, once released,
// never changes, since databases out there have run it as it was.
struct Migration {
  std::string_view both;
  std::string_view sqliteOnly;
  std::string_view postgresOnly;
};

const Migration kMigrations[] = {
    {R"sql(
CREATE TABLE meta (name TEXT PRIMARY KEY, value {bytes} NOT NULL);
CREATE TABLE accounts (
  id {rowid},
  email_fold {bytes} NOT NULL UNIQUE,
  header TEXT NOT NULL,
  auth_hash {bytes} NOT NULL,
  last_server_us {int64} NOT NULL DEFAULT 0
);
CREATE TABLE invites (code_hash {bytes} PRIMARY KEY);
CREATE TABLE tokens (
  token_hash {bytes} PRIMARY KEY,
  account_id {int64} NOT NULL REFERENCES accounts(id),
  expires_us {int64} NOT NULL
);
CREATE INDEX tokens_by_account ON tokens (account_id);
CREATE TABLE versions (
  account_id {int64} NOT NULL REFERENCES accounts(id),
  entry_id TEXT NOT NULL,
  n {int64} NOT NULL,
  blob {bytes} NOT NULL,
  created_at TEXT NOT NULL,
  server_us {int64} NOT NULL,
  json_size {int64} NOT NULL,
  PRIMARY KEY (account_id, entry_id, n),
  UNIQUE (account_id, server_us)
);
CREATE TABLE login_failures (key {bytes} NOT NULL, at_us {int64} NOT NULL);
CREATE INDEX login_failures_by_key ON login_failures (key, at_us);
CREATE INDEX login_failures_by_time ON login_failures (at_us);
)sql",
     "", ""},
    // The folded email is bytes (a fold keeps bytes that are not UTF-8),
    // but SQLite databases made before this step hold it as TEXT, which
    // never equals a byte string. SQLite cannot change a column's type in
    // place, so the table is made again with the emails cast to bytes; the
    // tables that refer to accounts by name refer to the new one. In
    // PostgreSQL the column has been BYTEA from the start.
    {"",
     R"sql(
CREATE TABLE accounts_new (
  id INTEGER PRIMARY KEY,
  email_fold BLOB NOT NULL UNIQUE,
  header TEXT NOT NULL,
  auth_hash BLOB NOT NULL,
  last_server_us INTEGER NOT NULL DEFAULT 0
);
INSERT INTO accounts_new (id, email_fold, header, auth_hash, last_server_us)
  SELECT id, CAST(email_fold AS BLOB), header, auth_hash, last_server_us
  FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_new RENAME TO accounts;
)sql",
     ""},
    // Login attempts are counted in one row per key, which a single atomic
    // update changes, instead of a row per failure that a count could miss
    // while another attempt is being added. The old failures are dropped:
    // at worst an attacker gets one window afresh.
    {R"sql(
DROP TABLE login_failures;
CREATE TABLE login_attempts (
  key {bytes} PRIMARY KEY,
  count {int64} NOT NULL,
  window_us {int64} NOT NULL
);
CREATE INDEX login_attempts_by_window ON login_attempts (window_us);
)sql",
     "", ""},
};

Error runStep(SchemaConn& c, const Dialect& d, const Migration& m) {
  const std::string_view own =
      d.kind == Dialect::Kind::kSqlite ? m.sqliteOnly : m.postgresOnly;
  for (std::string_view part : {m.both, own}) {
    if (part.empty()) continue;
    if (Error err = c.Script(Render(part, d))) return err;
  }
  return Error();
}

bool isNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace

std::string Render(std::string_view sql, const Dialect& d) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    const size_t open = sql.find('{', i);
    const size_t close =
        open == std::string_view::npos ? open : sql.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(sql.substr(i, open - i));
    const std::string_view name = sql.substr(open + 1, close - open - 1);
    if (name == "bytes") {
      out.append(d.bytes);
    } else if (name == "int64") {
      out.append(d.int64);
    } else if (name == "rowid") {
      out.append(d.rowid);
    } else if (isNumber(name)) {
      out += d.param;
      out.append(name);
    } else {
      out.append(sql.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  out.append(sql.substr(i));
  return out;
}

std::string SelectColumns(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql.append(columns).append(" ").append(rest);
  return sql;
}

SqlParam IntParam(int64_t v) { return {SqlParam::Kind::kInt, v, {}}; }
SqlParam BytesParam(std::string_view v) {
  return {SqlParam::Kind::kBytes, 0, std::string(v)};
}

int64_t SchemaVersion() { return std::size(kMigrations); }

Error Migrate(SchemaConn& c, const Dialect& d) {
  Error err = c.Script(
      "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  if (err) return err;
  Result<int64_t> have =
      c.QueryInt("SELECT coalesce(max(version), 0) FROM schema_version");
  if (!have.ok()) return have.error();
  const int64_t want = SchemaVersion();
  if (*have > want) {
    return Errorf(
        "database schema version %d is newer than this ks-server (%d)", *have,
        want);
  }
  for (int64_t v = *have; v < want; ++v) {
    if (err = runStep(c, d, kMigrations[v]); err) return err;
    if (v == 0) {
      err = c.Exec(
          Render("INSERT INTO meta (name, value) VALUES ('decoy_secret', {1})",
                 d),
          {BytesParam(vault::RandomBytes(32))});
      if (err) return err;
    }
    err = c.Exec(Render("INSERT INTO schema_version (version) VALUES ({1})", d),
                 {IntParam(v + 1)});
    if (err) return err;
  }
  return Error();
}

}  // namespace server
