#include "internal/vault/kdf.h"

namespace vault {

uint32_t KdfLanes(const KDF& kdf) {
  return static_cast<uint32_t>(kdf.Threads & 0xFF);
}

bool KdfTimeInBounds(uint32_t time) { return time >= 1 && time <= kMaxKdfTime; }

bool KdfMemoryInBounds(uint32_t memKiB, uint32_t lanes) {
  // In 64 bits: 8 KiB times lanes must not wrap for any lanes given.
  return uint64_t{memKiB} >= uint64_t{kMinKdfMemKiBPerLane} * lanes &&
         memKiB <= kMaxKdfMemKiB;
}

Error CheckKdf(const KDF& kdf, const KdfCosts* floor) {
  const uint32_t lanes = KdfLanes(kdf);
  bool ok = KdfTimeInBounds(kdf.Time) && lanes >= 1 &&
            KdfMemoryInBounds(kdf.MemKiB, lanes);
  if (floor != nullptr) {
    ok = ok && kdf.Time >= floor->time && kdf.MemKiB >= floor->memKiB;
  }
  if (ok) return Error();
  return Errorf(
      "key-derivation parameters out of range (time %d, memory %d KiB, lanes "
      "%d)",
      kdf.Time, kdf.MemKiB, lanes);
}

}  // namespace vault
