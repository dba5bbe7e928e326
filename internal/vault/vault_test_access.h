// What the library's tests read of a vault's private state. One definition
// for every test file, since the class is a friend of Vault.
#pragma once

#include <cstddef>

#include "internal/vault/vault.h"

namespace vault {

struct VaultTestAccess {
  // How many versions the last save copied from the bytes it knew.
  static size_t copied(const Vault& v) { return v.copiedAtSave_; }
  // How many entries a vault has decrypted the newest version of.
  static size_t decrypted(const Vault& v) { return v.newest_.size(); }
};

}  // namespace vault
