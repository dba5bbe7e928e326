// What the library reaches of a vault beyond its public surface: the
// synchronisation and account operations (internal/sync/), which change
// what only a server or a login decides, and the tests, which plant what
// only a damaged file or another device would hold. Library-internal: the
// programs never include it.
#pragma once

#include "internal/base/secret.h"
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
  static void setAuth(Vault& v, SecretBytes auth);
  // Gives v its name cache, read and opened under its vault key while its
  // versions were being read (as by an agent's client): the first lookup
  // takes it, with every check a cache read then gets.
  static void offerNames(Vault& v, OpenedNameCache cache);
};

}  // namespace vault
