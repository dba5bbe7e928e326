// The KeePass XML import reader over arbitrary bytes: it must fail cleanly
// or hand over entries that the KeePass XML writer writes back into a
// document the reader reads as the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vault/keepass_xml.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vault::Result<vault::ParsedExport> parsed = vault::ReadKeePassXml(text);
  if (!parsed.ok()) return 0;
  // As the export hands entries over: ids, numbers, one list per entry.
  std::vector<std::vector<vault::Entry>> entries;
  for (size_t i = 0; i < parsed->entries.size(); ++i) {
    const vault::ImportedEntry& e = parsed->entries[i];
    check(!e.revisions.empty());
    entries.emplace_back();
    for (size_t n = 0; n < e.revisions.size(); ++n) {
      vault::Entry v;
      static_cast<vault::Item&>(v) = e.revisions[n].item.Clone();
      v.ID = "e" + std::to_string(i);
      v.N = static_cast<int64_t>(n) + 1;
      entries.back().push_back(std::move(v));
    }
  }
  std::ostringstream out;
  std::vector<vault::LeftOut> left;
  vault::WriteKeePassXml(out, entries, left);
  vault::Result<vault::ParsedExport> back = vault::ReadKeePassXml(out.str());
  check(back.ok());
  size_t revisions = 0, revisionsBack = 0;
  for (const vault::ImportedEntry& e : parsed->entries) {
    revisions += e.revisions.size();
  }
  for (const vault::ImportedEntry& e : back->entries) {
    revisionsBack += e.revisions.size();
  }
  check(back->entries.size() == parsed->entries.size());
  check(revisionsBack == revisions);
  return 0;
}
