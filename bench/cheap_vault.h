// A vault for the benchmarks that time what comes after the key
// derivation: made with the tests' cheap costs, so that setting it up takes
// no time worth waiting for.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace bench {

// A new vault file at path, empty, its master password "pw"; aborts when
// it cannot be made.
inline vault::Vault cheapVault(const std::string& path) {
  vault::Result<vault::Vault> made =
      vault::Create(path, "b@example.com", "pw", "", vault::testing::kCheapKdf);
  if (!made.ok()) std::abort();
  return std::move(*made);
}

}  // namespace bench
