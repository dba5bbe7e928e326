// The two JSON import readers (Bitwarden's export and the vault's own) over
// arbitrary bytes: each must fail cleanly or hand over entries whose items
// survive the vault's own JSON form, and whose revisions are never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/vault/bitwarden_json.h"
#include "internal/vault/entries_json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkParsed(const vault::ParsedExport& parsed) {
  for (const vault::ImportedEntry& e : parsed.entries) {
    check(!e.revisions.empty());
    for (const vault::ImportedEntry::Revision& r : e.revisions) {
      const std::string json(vault::ToJson(r.item).Reveal());
      vault::Item back;
      check(!vault::FromJson(json, back));
      check(vault::ToJson(back) == json);
    }
  }
  for (const vault::LeftOut& l : parsed.leftOut) check(l.count > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vault::Result<vault::ParsedExport> bw = vault::ReadBitwardenJson(text);
  if (bw.ok()) checkParsed(*bw);
  vault::Result<vault::ParsedExport> ours = vault::ReadEntriesJson(text);
  if (ours.ok()) checkParsed(*ours);
  return 0;
}
