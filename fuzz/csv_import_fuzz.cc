// The CSV import with its column mapping over arbitrary bytes, into a small
// vault: the counts must add up, the error must be the only way out, and
// nothing imported may fail to read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_vault.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace {

using fuzzing::Check;

struct Fixture {
  std::string dir;
  vault::Vault v;
  vault::file base;

  Fixture() {
    v = fuzzing::NewVault("csv-import-fuzz", dir);
    vault::Item item;
    item.Name = "GitHub";
    item.Username = "me";
    item.Password = vault::SecretString("p");
    item.URL = "https://github.com";
    Check(v.Put("", item).ok());
    base = v.doc();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  vault::VaultInternal::doc(fx.v) = fx.base;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const size_t before = fx.v.doc().Versions->size();
  vault::Vault::ImportCounts got = fx.v.ImportCSV(in);
  Check(got.imported >= 0 && got.skipped >= 0);
  Check(fx.v.doc().Versions->size() ==
        before + static_cast<size_t>(got.imported));
  vault::Result<std::vector<vault::Entry>> live = fx.v.latest(false);
  Check(live.ok());
  return 0;
}
