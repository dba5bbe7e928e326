// The storage behind the sync server: one small interface with the
// operations the endpoints need, and one backend per database (SQLite in
// sqlite_store.cc, PostgreSQL in postgres_store.cc). Backends hold every
// rule that needs a transaction (spending an invite, assigning server times
// under the account's lock); the endpoints hold the rest.
#pragma once

#include <cstdint>
#include <functional>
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
// The database server does not answer (down, or not up yet): the same
// operation may succeed later.
inline const Error kUnreachable =
    Error::Sentinel("the database does not answer");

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

// Where one key of the login limits stands after an attempt was counted.
struct AttemptCount {
  int64_t count = 0;       // attempts in the window, this one included
  Micros windowStart = 0;  // when the window began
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

  // Counts one login attempt under each of keys (distinct), as one atomic
  // step: a key whose window began at or before now - window starts a new
  // one at now. Returns where each key stands after it, in the order of
  // keys. Attempts counted at once under one key, by any instance, each
  // get a count of their own, so no more of them pass a limit than it
  // allows. Forgets keys whose window ended long ago.
  virtual Result<std::vector<AttemptCount>> CountAttempt(
      const std::vector<std::string>& keys, Micros now, Micros window) = 0;
  // Takes one attempt back from each of keys (distinct): one that proved
  // not to be a failure. A count never goes below zero.
  virtual Error ForgiveAttempt(const std::vector<std::string>& keys) = 0;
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

// For serve: OpenStore, except that a database server that does not answer
// yet (kUnreachable) gives at once a store that opens it in the background,
// trying again after a quarter of a second, then twice as long each time
// up to 30 seconds. Until it is open every operation, Ping too, fails with
// kUnreachable. report is told of each try that failed with its error,
// and of the one that opened with an empty error; only the first is told
// on the caller's thread.
Result<std::unique_ptr<Store>> OpenStoreRetrying(
    std::string_view url, OpenMode mode,
    std::function<void(const Error&)> report);

// Backends; OpenStore picks one.
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path,
                                               OpenMode mode);
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& uri);

// A consistent copy of a SQLite database (while a serve may be writing it)
// at dest, 0600, replaced durably (vault::ReplaceFileWith): a failed backup
// leaves dest as it was and no temporary file behind.
Error BackupSqlite(const std::string& path, const std::string& dest);

}  // namespace server
