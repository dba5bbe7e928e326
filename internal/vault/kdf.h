// The bounds of key-derivation parameters: what any vault file, server or
// account header may ask a device to run. The client checks parameters
// against them before it derives anything, and the server refuses an
// account header outside them, so no account can hold parameters that its
// devices would refuse.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/vault/records.h"

namespace vault {

// The Argon2id costs of new key-derivation parameters.
struct KdfCosts {
  uint32_t time;
  uint32_t memKiB;
  int64_t threads;
};
// What the programs use: 3 passes, 64 MiB, 4 lanes.
inline constexpr KdfCosts kDefaultKdfCosts{3, 65536, 4};

// 1 to 10 passes, 8 KiB per lane up to 1 GiB of memory, 1 to 255 lanes.
// Beyond them a file or server could make a derivation hang or allocate
// without limit.
inline constexpr uint32_t kMaxKdfTime = 10;
inline constexpr uint32_t kMinKdfMemKiBPerLane = 8;
inline constexpr uint32_t kMaxKdfMemKiB = 1048576;
inline constexpr uint32_t kMaxKdfLanes = 255;
static_assert(kDefaultKdfCosts.time <= kMaxKdfTime &&
              kDefaultKdfCosts.memKiB <= kMaxKdfMemKiB &&
              kDefaultKdfCosts.threads <= kMaxKdfLanes);

// What parameters from a server must cost at least, so that a server cannot
// ask for an auth key that is cheap to attack offline: 2 passes, 16 MiB.
inline constexpr KdfCosts kServerKdfFloor{2, 16384, 1};

// The Argon2id lanes of kdf: the low 8 bits of Threads.
uint32_t KdfLanes(const KDF& kdf);

// Whether a number of passes is within the bounds.
bool KdfTimeInBounds(uint32_t time);
// Whether memKiB is within the bounds for that many lanes (which must be
// 1 to kMaxKdfLanes themselves).
bool KdfMemoryInBounds(uint32_t memKiB, uint32_t lanes);

// "key-derivation parameters out of range (time T, memory M KiB, lanes L)"
// when kdf is outside the bounds above (and, with floor, below floor's
// passes or memory).
Error CheckKdf(const KDF& kdf, const KdfCosts* floor = nullptr);

}  // namespace vault
