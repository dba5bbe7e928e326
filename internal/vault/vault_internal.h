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

// NewKDF with the given costs.
KDF NewKDF(const KdfCosts& costs);

// Create with the given costs.
Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const KdfCosts& costs, const VaultOptions& options = {});

}  // namespace vault
