// What the library's tests read of a vault's private state, in one place.
#pragma once

#include <cstddef>

#include "internal/vault/vault.h"
#include "internal/vault/vault_impl_internal.h"

namespace vault {

struct VaultTestAccess {
  // How many versions the last save copied from the bytes it knew.
  static size_t copied(const Vault& v) {
    return VaultImpl::of(v).disk.copiedAtSave();
  }
  // How many entries a vault has decrypted the newest version of.
  static size_t decrypted(const Vault& v) {
    return VaultImpl::of(v).reads.keptCount();
  }
};

}  // namespace vault
