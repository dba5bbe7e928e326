// A vault grown as history grows it, for the benchmarks that measure how
// commands scale with the number of versions.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/vault/vault.h"

namespace bench {

// Appends `versions` versions to v: one entry when there is a single
// version, else versions / perEntry entries (entry-0, entry-1, ...) of
// perEntry versions each, every entry's first version before any entry's
// second, as edits over time would add them. Returns the entries' ids in
// order; nothing is saved. Aborts on a failure.
inline std::vector<std::string> growVault(vault::Vault& v, int versions,
                                          int perEntry) {
  const int entries = versions == 1 ? 1 : versions / perEntry;
  const int rounds = versions == 1 ? 1 : perEntry;
  std::vector<std::string> ids;
  for (int e = 0; e < entries; ++e) {
    vault::Item item{"entry-" + std::to_string(e), "user",
                     vault::SecretString("pw-0")};
    vault::Result<vault::Vault::PutResult> put = v.append("", item);
    if (!put.ok()) std::abort();
    ids.push_back(put->id);
  }
  for (int round = 1; round < rounds; ++round) {
    for (int e = 0; e < entries; ++e) {
      vault::Item item{"entry-" + std::to_string(e), "user",
                       vault::SecretString("pw-" + std::to_string(round))};
      if (!v.append(ids[e], item).ok()) std::abort();
    }
  }
  return ids;
}

}  // namespace bench
