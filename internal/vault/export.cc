#include "internal/vault/export.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/vault/csv_export.h"
#include "internal/vault/entries_json.h"
#include "internal/vault/keepass_xml.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace vault {
namespace {

using entryList = std::vector<std::vector<Entry>>;

Entry entryOf(const Version& v, Item item) {
  Entry e;
  static_cast<Item&>(e) = std::move(item);
  e.ID = v.EntryID;
  e.N = v.N;
  e.At = v.CreatedAt;
  return e;
}

// Every version of each live entry, in one pass over the log (asking
// History per entry would pass over it once per entry).
Result<entryList> withHistory(const Vault& v, std::vector<Entry> live) {
  std::unordered_map<std::string, size_t> slot;
  for (size_t i = 0; i < live.size(); ++i) slot.emplace(live[i].ID, i);
  std::vector<std::vector<const Version*>> found(live.size());
  const file& doc = v.doc();
  if (doc.Versions) {
    for (const Version& ver : *doc.Versions) {
      auto it = slot.find(ver.EntryID);
      if (it != slot.end()) found[it->second].push_back(&ver);
    }
  }
  entryList out(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    std::stable_sort(
        found[i].begin(), found[i].end(),
        [](const Version* a, const Version* b) { return a->N < b->N; });
    out[i].reserve(found[i].size());
    for (const Version* ver : found[i]) {
      Result<std::optional<Item>> item = VaultInternal::decryptOrSkip(v, *ver);
      if (!item.ok()) return item.error();
      if (*item) out[i].push_back(entryOf(*ver, std::move(**item)));
    }
    // The newest is the one latest chose, also when a version of the same
    // number came before it.
    if (out[i].empty() || out[i].back().N != live[i].N) {
      out[i].push_back(std::move(live[i]));
    }
  }
  return out;
}

}  // namespace

Result<ExportFormat> ParseExportFormat(std::string_view name) {
  if (name == "csv") return ExportFormat::kCSV;
  if (name == "json") return ExportFormat::kJSON;
  if (name == "keepass-xml") return ExportFormat::kKeePassXML;
  return Errorf("unknown export format %q: use csv, json or keepass-xml", name);
}

ExportSummary Export(const Vault& v, ExportFormat format, ExportHistory history,
                     std::ostream& out) {
  ExportSummary summary;
  Result<std::vector<Entry>> live = v.latest(false);
  if (!live.ok()) {
    summary.err = live.error();
    return summary;
  }
  Result<entryList> entries = entryList{};
  if (history == ExportHistory::kAll && format != ExportFormat::kCSV) {
    entries = withHistory(v, std::move(*live));
    if (!entries.ok()) {
      summary.err = entries.error();
      return summary;
    }
  } else {
    entries->reserve(live->size());
    for (Entry& e : *live) {
      if (history == ExportHistory::kAll && e.N > 1) {
        countLeftOut(summary.leftOut,
                     "earlier versions (CSV holds the newest)");
      }
      entries->emplace_back().push_back(std::move(e));
    }
  }
  summary.entries = static_cast<int64_t>(entries->size());
  for (const std::vector<Entry>& versions : *entries) {
    summary.versions += static_cast<int64_t>(versions.size());
  }
  switch (format) {
    case ExportFormat::kCSV:
      WriteBitwardenCsv(out, *entries, summary.leftOut);
      break;
    case ExportFormat::kJSON:
      WriteEntriesJson(out, *entries);
      break;
    case ExportFormat::kKeePassXML:
      WriteKeePassXml(out, *entries, summary.leftOut);
      break;
  }
  out.flush();
  if (!out) summary.err = Errorf("writing the export failed");
  return summary;
}

}  // namespace vault
