// The two JSON import readers (Bitwarden's export and the vault's own) over
// arbitrary bytes: each must fail cleanly or hand over entries whose items
// survive the vault's own JSON form, and whose revisions are never empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/vault/bitwarden_json.h"
#include "internal/vault/entries_json.h"

namespace {

using fuzzing::Check;

void checkParsed(const vault::ParsedExport& parsed) {
  for (const vault::ImportedEntry& e : parsed.entries) {
    Check(!e.revisions.empty());
    for (const vault::ImportedEntry::Revision& r : e.revisions) {
      const std::string json(vault::ToJson(r.item).Reveal());
      vault::Item back;
      Check(!vault::FromJson(json, back));
      Check(vault::ToJson(back) == json);
    }
  }
  for (const vault::LeftOut& l : parsed.leftOut) Check(l.count > 0);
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
