// Library-internal entry points: the forms of the vault operations that
// take the key-derivation costs explicitly. The programs never include
// this; they get the defaults through the forms in vault.h, and tests pass
// cheap costs here so that they need not spend 64 MiB per derivation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/vault/kdf.h"
#include "internal/vault/records.h"
#include "internal/vault/vault.h"

namespace vault {

// Lowers the floor that login applies to a server's parameters for the
// object's lifetime: for tests whose fake server hands out cheap ones.
class ScopedServerKdfFloor {
 public:
  explicit ScopedServerKdfFloor(const KdfCosts& floor);
  ~ScopedServerKdfFloor();
  ScopedServerKdfFloor(const ScopedServerKdfFloor&) = delete;
  ScopedServerKdfFloor& operator=(const ScopedServerKdfFloor&) = delete;

 private:
  KdfCosts previous_;
};
// The floor in force.
KdfCosts ServerKdfFloor();

// NewKDF with the given costs.
KDF NewKDF(const KdfCosts& costs);

// Create with the given costs.
Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const KdfCosts& costs);

}  // namespace vault
