// The tables both backends keep, written once: the migrations that make and
// change them (with only the types where SQLite and PostgreSQL differ left
// to each), the runner that brings a database up to date, and the columns
// the backends read records from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/store/server_time.h"
#include "internal/server/store/store.h"
#include "internal/vault/records.h"

namespace server {

// What differs between the SQL of the backends. In a migration's text,
// {bytes}, {int64} and {rowid} stand for the types; in a statement, {1},
// {2}, ... for its parameters.
struct Dialect {
  enum class Kind { kSqlite, kPostgres };
  Kind kind;
  std::string_view bytes;  // a byte string of any length
  std::string_view int64;  // a signed 64-bit integer
  std::string_view rowid;  // an integer key the database assigns
  char param;              // what comes before a parameter's number
};
inline constexpr Dialect kSqliteDialect{Dialect::Kind::kSqlite, "BLOB",
                                        "INTEGER", "INTEGER PRIMARY KEY", '?'};
inline constexpr Dialect kPostgresDialect{
    Dialect::Kind::kPostgres, "BYTEA", "BIGINT", "BIGSERIAL PRIMARY KEY", '$'};

// sql with the dialect's types and parameter markers in place of the
// placeholders above.
std::string Render(std::string_view sql, const Dialect& d);

// One statement parameter: an integer or a byte string.
struct SqlParam {
  enum class Kind { kInt, kBytes };
  Kind kind;
  int64_t num = 0;
  std::string bytes;
};
SqlParam IntParam(int64_t v);
SqlParam BytesParam(std::string_view v);

// What the migration runner asks of a connection. Every statement is
// already rendered for the connection's dialect.
class SchemaConn {
 public:
  virtual ~SchemaConn() = default;
  // Runs statements without parameters.
  virtual Error Script(const std::string& sql) = 0;
  // Runs one statement with parameters.
  virtual Error Exec(const std::string& sql,
                     const std::vector<SqlParam>& params) = 0;
  // The integer in the first column of the first row a query without
  // parameters returns.
  virtual Result<int64_t> QueryInt(const std::string& sql) = 0;
};

// How many migration steps there are: the schema version of a database
// that has them all.
int64_t SchemaVersion();

// Brings the database behind conn to the latest schema version, from any
// earlier one (an empty database is version 0), and records each step; a
// new database gets its decoy secret (32 random bytes) with the first. A
// database newer than this program is an error, and nothing is changed.
// Runs inside the caller's transaction, which must keep other migrations
// out until it ends; on SQLite with foreign keys off, since a step may
// make a table again.
Error Migrate(SchemaConn& conn, const Dialect& d);

// The columns the backends select a version and an account by, in the
// order the readers below take them.
inline constexpr std::string_view kVersionColumns =
    "entry_id, n, blob, created_at, server_us";
inline constexpr std::string_view kAccountColumns =
    "id, email_fold, header, auth_hash";

// "SELECT " columns, then rest: a query whose rows the readers below take.
std::string SelectColumns(std::string_view columns, std::string_view rest);

// Records from a row of those columns, read from column `first` on through
// the row's text(i), integer(i) and bytes(i).
template <typename Row>
vault::Version VersionFromRow(Row& row, int first = 0) {
  vault::Version v;
  v.EntryID = row.text(first);
  v.N = row.integer(first + 1);
  v.Blob = row.bytes(first + 2);
  Result<vault::Time> created = vault::Time::Parse(row.text(first + 3));
  if (created.ok()) v.CreatedAt = *created;
  v.ServerTime = TimeFromMicros(row.integer(first + 4));
  return v;
}
template <typename Row>
Account AccountFromRow(Row& row, int first = 0) {
  Account a;
  a.ID = row.integer(first);
  a.EmailFold = row.bytes(first + 1);
  a.HeaderJson = row.text(first + 2);
  a.AuthHash = row.bytes(first + 3);
  return a;
}

}  // namespace server
