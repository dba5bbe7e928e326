// A vault file beyond its JSON syntax: arbitrary bytes read as a vault file,
// unlocked with a fixed vault key, then read every way the programs read it
// (live and deleted entries, each entry's history, lookups by id and name).
// Nothing may crash or hang; a version that does not decrypt is skipped.
// Seed it with files made under the key below to reach the decrypting paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/vault/records.h"
#include "internal/vault/vault.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void quiet(std::string_view) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (vault::SetWarningSink(&quiet), true);
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vault::Vault v;
  if (vault::ReadVaultFile(text, v.doc())) return 0;
  check(!v.UnlockWith(vault::SecretBytes(std::string(32, 'k')),
                      vault::SecretBytes(std::string(32, 'a'))));
  for (bool deleted : {false, true}) {
    vault::Result<std::vector<vault::Entry>> list = v.latest(deleted);
    check(list.ok());  // with the key held, nothing fails as a whole
    for (const vault::Entry& e : *list) {
      check(v.History(e.ID).ok());
      vault::Result<std::vector<vault::Entry>> found = v.matches(e.Name, deleted);
      check(found.ok() && !found->empty());
      (void)v.find(e.ID, deleted);
    }
  }
  return 0;
}
