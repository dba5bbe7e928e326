// Synchronisation of a server-backed vault with its server: log in, pull what
// other devices pushed, merge it into the append-only list, push what the
// server has not acknowledged, save.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/vault/vault.h"

namespace vault {

// A local edit that a version made on another device at the same time
// displaced: the edit was re-appended above it, so both are kept. name is
// the edit's, which is the entry's newest now.
struct SyncConflict {
  std::string id;
  std::string name;
};

struct SyncCounts {
  int64_t pushed = 0;
  int64_t pulled = 0;
  Error err;  // the counts are valid with or without an error
  // Whether the pull got through and what it brought is in the file, even
  // when the pushes then failed.
  bool pullMerged = false;
  // One per entry, in the order the pull met them.
  std::vector<SyncConflict> conflicts;
};

// The warning a program shows for c:
// "NAME" was also changed on another device; both versions are kept (ks
// history NAME), the name quoted the first time and with its control
// characters escaped the second.
std::string ConflictWarning(const SyncConflict& c);

// Logs in with the vault's auth key, pulls the versions since shortly
// before the cursor, merges them (a local edit that lost its slot is
// re-appended under its entry's next number, sealed as concurrent with the
// version that took it, and reported in conflicts), pushes every version
// the server has not acknowledged and saves. The merge is made and written
// while the writers' lock is held, on what the file holds then (another
// process's saves included); the lock is never held while the server is
// waited for. A failure part-way keeps what was
// done before it, on disk too; a sync that changed nothing writes nothing.
// A pulled version that does not decrypt is never stored: each one is named
// to the warning sink the vault was opened with.
// "local-only vault: nothing to sync" without a server; a refused login
// with a 401 gets the hint to run 'ks login', or, for a vault that awaits
// its registration (AwaitsRegistration), says "this vault was never
// registered on <server>: run the same ks init again to retry". The session
// token is kept in memory (ctx's session tokens) for the next Sync of the same
// account, which sends it instead of logging in until the server refuses it
// with 401; that request is then sent again after a new login.
SyncCounts Sync(Vault& v, const Context& ctx);

// Whether v has never heard from its server: no pull has moved its cursor
// and the server has acknowledged none of its versions. That is what a
// vault whose registration failed looks like until it is registered (and
// what `init` retries the registration of); a vault that joined an empty
// account and has pushed nothing since looks the same.
bool NeverSynced(const Vault& v);

// Whether v still awaits its registration: the mark that the registering
// program leaves beside it until the server has taken the account
// (MarkUnregistered, account.h) is there, and it never synced. One stat.
bool AwaitsRegistration(const Vault& v);

// Logs in with the vault's auth key and hands back the session token, with
// the same errors as the login step of Sync. Changes nothing.
Result<SecretBytes> token(const Vault& v, const Context& ctx);

}  // namespace vault
