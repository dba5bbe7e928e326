// What the fuzz targets that work on a vault share: a vault with cheap
// key-derivation costs in a fresh directory, made once per process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace fuzzing {

// The vault is dir + "/vault.json"; dir is named after the target.
inline vault::Vault NewVault(std::string_view target, std::string& dir,
                             std::string_view server = "",
                             std::string_view master = "pw") {
  dir = "/tmp/ks-" + std::string(target) + "-XXXXXX";
  Check(::mkdtemp(dir.data()) != nullptr);
  vault::Result<vault::Vault> made =
      vault::Create(dir + "/vault.json", "fuzz@example.com", master, server,
                    vault::testing::kCheapKdf);
  Check(made.ok());
  return std::move(*made);
}

}  // namespace fuzzing
