// What the library reaches of a vault beyond its public surface: the
// synchronisation and account operations (internal/sync/), which change
// what only a server or a login decides, and the tests, which plant what
// only a damaged file or another device would hold. Library-internal: the
// programs never include it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/base/secret.h"
#include "internal/base/warning.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"
#include "internal/vault/vault.h"

namespace vault {

struct VaultInternal {
  // The document, for changes none of the vault's own operations make: a
  // merge with the server's list, the server times a push gains, the
  // cursor, a header a login or a master-password change brings. Whatever
  // changes it through this may renumber the list, so the index of highest
  // numbers is dropped and rebuilt at the next append or lookup. Memory
  // only: the caller saves.
  static file& doc(Vault& v);
  // Takes auth as the vault's auth key, as a master-password change does:
  // the vault key stays. Memory only: the caller saves.
  static void setAuth(Vault& v, LockedBytes auth);
  // Gives v its name cache, read and opened under its vault key while its
  // versions were being read (as by an agent's client): the first lookup
  // takes it, with every check a cache read then gets.
  static void offerNames(Vault& v, OpenedNameCache cache);
  // The sink the vault was opened with, for the warnings of operations on
  // it that live outside the store (what a sync leaves out).
  static const WarningSink& warnings(const Vault& v);
  // A version decrypted as the reading commands take it: the item, or
  // nothing after the vault's warning that it does not decrypt, so that one
  // damaged version hides only itself (the export's history).
  static Result<std::optional<Item>> decryptOrSkip(const Vault& v,
                                                   const Version& version);
  // Vault::append for the edit a sync moved up from number lost, sealed as
  // concurrent with the version that took it (Item::ConcurrentWith).
  static Result<Vault::PutResult> appendConcurrent(Vault& v,
                                                   std::string_view id,
                                                   const Item& item,
                                                   int64_t lost);
  // Takes the writers' lock, merges in what another process saved since
  // (as Refresh), then runs change, and writes the whole file when change
  // answers true, all before the lock is let go: a merge decided on what
  // the file holds is written before anyone else can write. change keeps
  // the vault as it was when it fails, and when the write fails it is told
  // to put back what it changed. The lock wait is the options' (as Save).
  struct LockedChange {
    std::function<Result<bool>()> change;
    std::function<void()> undo;
  };
  static Error changeLocked(Vault& v, const LockedChange& c);
};

}  // namespace vault
