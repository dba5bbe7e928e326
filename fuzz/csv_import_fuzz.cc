// The CSV import with its column mapping over arbitrary bytes, into a small
// vault: the counts must add up, the error must be the only way out, and
// nothing imported may fail to read back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void quiet(std::string_view) {}

struct Fixture {
  std::string dir;
  vault::Vault v;
  vault::file base;

  Fixture() {
    vault::SetWarningSink(&quiet);
    dir = "/tmp/ks-csv-import-fuzz-XXXXXX";
    check(::mkdtemp(dir.data()) != nullptr);
    vault::Result<vault::Vault> made =
        vault::Create(dir + "/vault.json", "fuzz@example.com", "pw", "",
                      vault::testing::kCheapKdf);
    check(made.ok());
    v = std::move(*made);
    vault::Item item;
    item.Name = "GitHub";
    item.Username = "me";
    item.Password = "p";
    item.URL = "https://github.com";
    check(v.Put("", item).ok());
    base = v.doc();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  fx.v.doc() = fx.base;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const size_t before = fx.v.doc().Versions->size();
  vault::Vault::ImportCounts got = fx.v.ImportCSV(in);
  check(got.imported >= 0 && got.skipped >= 0);
  check(fx.v.doc().Versions->size() ==
        before + static_cast<size_t>(got.imported));
  vault::Result<std::vector<vault::Entry>> live = fx.v.latest(false);
  check(live.ok());
  return 0;
}
