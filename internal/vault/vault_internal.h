// Library-internal entry points: the forms of the vault operations that
// take the key-derivation costs explicitly. The programs never include
// this; they get the defaults through the forms in vault.h, and tests pass
// cheap costs here so that they need not spend 64 MiB per derivation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/vault/error.h"
#include "internal/vault/records.h"
#include "internal/vault/vault.h"

namespace vault {

// The Argon2id costs of new key-derivation parameters.
struct KdfCosts {
  uint32_t time;
  uint32_t memKiB;
  int64_t threads;
};
// What the programs use: 3 passes, 64 MiB, 4 lanes.
inline constexpr KdfCosts kDefaultKdfCosts{3, 65536, 4};

// NewKDF with the given costs.
KDF NewKDF(const KdfCosts& costs);

// Create with the given costs.
Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const KdfCosts& costs);

}  // namespace vault
