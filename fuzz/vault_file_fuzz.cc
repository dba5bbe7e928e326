// A vault file beyond its JSON syntax: arbitrary bytes read as a vault file,
// unlocked with a fixed vault key, then read every way the programs read it
// (live and deleted entries, each entry's history, lookups by id and name).
// Nothing may crash or hang; a version that does not decrypt is skipped.
// Whenever the quick reading of the writer's own layout takes the bytes, it
// must read them as the general reading does, the writer must give the same
// bytes back, and each version's span must hold that version.
// Seed it with files made under the key below to reach the decrypting paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vault/records.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_scan.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vault::file quick;
  std::vector<vault::VersionSpan> spans;
  // Kept as their text, the blobs must be taken or refused exactly as
  // decoding them is, and compare and read as the decoded ones.
  const auto owned = std::make_shared<const std::string>(text);
  vault::file lazy;
  const bool lazyTook = vault::ScanVaultFile(*owned, lazy, nullptr, owned);
  if (vault::ScanVaultFile(text, quick, &spans)) {
    check(lazyTook);
    check(vault::ToJson(lazy) == vault::ToJson(quick));
    for (size_t i = 0; i < spans.size(); ++i) {
      const vault::LazyBlob& a = (*lazy.Versions)[i].Blob;
      const vault::LazyBlob& b = (*quick.Versions)[i].Blob;
      check(a == b && b == a && a.encodedSize() == b.encodedSize());
      check(vault::SpanHolds(text, spans[i], (*lazy.Versions)[i]));
      check(*a == *b);
    }
    vault::file general;
    check(!vault::ReadVaultFile(text, general));
    check(vault::ToJson(quick) == vault::ToJson(general));
    vault::json::Writer w = vault::json::Writer::Indented("", " ");
    vault::WriteJson(w, quick);
    check(w.str() == text);
    check(spans.size() == (quick.Versions ? quick.Versions->size() : 0));
    for (size_t i = 0; i < spans.size(); ++i) {
      check(vault::SpanHolds(text, spans[i], (*quick.Versions)[i]));
    }
  } else {
    check(!lazyTook);
  }
  vault::Vault v;
  if (vault::ReadVaultText(*owned, vault::VaultInternal::doc(v), nullptr,
                           owned)) {
    return 0;
  }
  check(!v.UnlockWith(std::string(32, 'k'), std::string(32, 'a')));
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
