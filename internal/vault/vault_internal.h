// Library-internal entry points: the forms of the vault operations that
// take the key-derivation costs explicitly. The programs never include
// this; they get the defaults through the forms in vault.h, and tests pass
// cheap costs here so that they need not spend 64 MiB per derivation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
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

// The bounds of key-derivation parameters that any vault file or server may
// demand: 1 to 10 passes, 8 KiB per lane up to 1 GiB of memory, 1 to 255
// lanes (the low 8 bits of Threads). Beyond them a file or server could make
// a derivation hang or allocate without limit.
inline constexpr uint32_t kMaxKdfTime = 10;
inline constexpr uint32_t kMaxKdfMemKiB = 1048576;
// What parameters from a server must cost at least, so that a server cannot
// ask for an auth key that is cheap to attack offline: 2 passes, 16 MiB.
inline constexpr KdfCosts kServerKdfFloor{2, 16384, 1};

// "key-derivation parameters out of range (...)" when kdf is outside the
// bounds above (and, with floor, below floor's passes or memory).
Error CheckKdf(const KDF& kdf, const KdfCosts* floor = nullptr);

// NewKDF with the given costs.
KDF NewKDF(const KdfCosts& costs);

// Create with the given costs.
Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const KdfCosts& costs, const VaultOptions& options = {});

}  // namespace vault
