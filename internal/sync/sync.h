// Synchronisation of a server-backed vault with its server: log in, pull what
// other devices pushed, merge it into the append-only list, push what the
// server has not acknowledged, save.
#pragma once

#include <cstdint>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/vault/vault.h"

namespace vault {

struct SyncCounts {
  int64_t pushed = 0;
  int64_t pulled = 0;
  Error err;  // the counts are valid with or without an error
};

// Logs in with the vault's auth key, pulls the versions since shortly
// before the cursor, merges them (a local edit that lost its slot is
// re-appended under its entry's next number), pushes every version the
// server has not acknowledged and saves. A failure part-way keeps what was
// done before it, on disk too; a sync that changed nothing writes nothing.
// A pulled version that does not decrypt is never stored: each one is named
// to the warning sink the vault was opened with.
// "local-only vault: nothing to sync" without a server; a refused login
// with a 401 gets the hint to run 'ks login'. The session token is kept in
// memory (ctx's session tokens) for the next Sync of the same account,
// which sends it instead of logging in until the server refuses it with
// 401; that request is then sent again after a new login.
SyncCounts Sync(Vault& v, const Context& ctx);

// Logs in with the vault's auth key and hands back the session token, with
// the same errors as the login step of Sync. Changes nothing.
Result<SecretBytes> token(const Vault& v, const Context& ctx);

}  // namespace vault
