// The storage behind the sync server: one small interface with the
// operations the endpoints need, and one backend per database (SQLite in
// sqlite_store.cc, PostgreSQL in postgres_store.cc). Backends hold every
// rule that needs a transaction (spending an invite, assigning server times
// under the account's lock); the endpoints hold the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/vault/records.h"

namespace server {

using vault::Error;
using vault::Result;

// Sentinels the endpoints turn into statuses.
inline const Error kNotFound = Error::Sentinel("not found");
inline const Error kEmailTaken = Error::Sentinel("email already registered");
inline const Error kCodeRejected =
    Error::Sentinel("registration code not accepted");
// Another serve holds the SQLite database.
inline const Error kDatabaseBusy =
    Error::Sentinel("database in use by another ks-server");

// Instants are microseconds since 1970-01-01T00:00:00Z throughout.
using Micros = int64_t;

struct Account {
  int64_t ID = 0;
  std::string EmailFold;
  std::string HeaderJson;  // compact JSON of the header, email as written
  std::string AuthHash;    // SHA-256 of the auth key
};

struct NewAccount {
  std::string EmailFold;
  std::string HeaderJson;
  std::string AuthHash;
};

// What a push did with one version.
struct PutOutcome {
  enum class Kind { kStored, kAlreadyStored, kConflict };
  Kind kind = Kind::kStored;
  // The version as stored (with its server time); empty for kConflict.
  vault::Version version;
};

struct FailureCount {
  int64_t count = 0;
  Micros oldest = 0;  // the oldest counted failure; 0 when count is 0
};

struct RowCounts {
  int64_t accounts = 0;
  int64_t versions = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Whether the database answers.
  virtual Error Ping() = 0;

  // 32 random bytes made when the database was created; stable for its life.
  virtual Result<std::string> DecoySecret() = 0;

  // Records a new single-use registration code by its hash.
  virtual Error AddInvite(std::string_view codeHash) = 0;

  // Creates the account. With an invite hash, the invite must exist and is
  // spent in the same transaction (else kCodeRejected, checked first); an
  // email whose fold is taken gives kEmailTaken and spends nothing.
  virtual Error CreateAccount(const NewAccount& account,
                              std::optional<std::string_view> inviteHash) = 0;

  // kNotFound when no account has that folded email.
  virtual Result<Account> FindAccount(std::string_view emailFold) = 0;

  // Replaces header and auth key in one transaction and revokes every token
  // of the account.
  virtual Error ReplaceCredentials(int64_t account, std::string_view headerJson,
                                   std::string_view authHash) = 0;

  // Adds a token, and forgets the account's tokens expired at now.
  virtual Error AddToken(int64_t account, std::string_view tokenHash,
                         Micros now, Micros expires) = 0;
  // The account of a token that has not expired at now; else kNotFound.
  virtual Result<int64_t> TokenAccount(std::string_view tokenHash,
                                       Micros now) = 0;

  // Stores versions in order in one durable transaction, under the
  // account's lock. Each new version gets a server time by NextServerTime
  // from now; a slot that holds the same blob gives kAlreadyStored with the
  // stored version, another blob kConflict. Versions must be valid already.
  virtual Result<std::vector<PutOutcome>> PutVersions(
      int64_t account, const std::vector<vault::Version>& versions,
      Micros now) = 0;

  // The account's versions with a server time after `after` (all when
  // nullopt) in server-time order, as many whole versions as fit in
  // maxBytes of a JSON array, and at least one when any is left.
  virtual Result<std::vector<vault::Version>> ListVersions(
      int64_t account, std::optional<Micros> after, size_t maxBytes) = 0;

  // Failed logins under key since `since`.
  virtual Result<FailureCount> CountFailures(std::string_view key,
                                             Micros since) = 0;
  // Records one failure under each key at `at`, and forgets failures older
  // than `forgetBefore`.
  virtual Error AddFailures(const std::vector<std::string>& keys, Micros at,
                            Micros forgetBefore) = 0;

  virtual Result<RowCounts> CountRows() = 0;
};

// How a store is opened.
enum class OpenMode {
  // For serve: a SQLite database is locked against a second serve
  // (kDatabaseBusy).
  kServe,
  // For invite and the like, which may run beside a serve.
  kShared,
};

// Opens "sqlite:PATH" (":memory:" for a private in-memory database) or a
// libpq URI "postgresql://..." / "postgres://...", creating or migrating the
// schema. A SQLite file and its directory are created 0600 and 0700.
Result<std::unique_ptr<Store>> OpenStore(std::string_view url, OpenMode mode);

// Backends; OpenStore picks one.
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path,
                                               OpenMode mode);
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& uri);

// A consistent copy of a SQLite database (while a serve may be writing it)
// at dest, 0600, replaced durably (vault::ReplaceFileWith): a failed backup
// leaves dest as it was and no temporary file behind.
Error BackupSqlite(const std::string& path, const std::string& dest);

}  // namespace server
