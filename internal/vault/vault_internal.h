// Library-internal and test-only hooks. The programs never include this.
#pragma once

#include <cstdint>

namespace vault {

// Makes NewKDF use cheap costs, so unit tests need not spend 64 MiB and
// several passes per derivation. The programs never call it.
void SetKdfCostsForTesting(uint32_t time, uint32_t memKiB, int64_t threads);

}  // namespace vault
