#include "internal/vault/entries_json.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/json/json.h"

namespace vault {
namespace {

using json::Value;

struct version {
  std::string id;
  int64_t n = 0;
  ImportedEntry::Revision rev;
};

Result<version> readVersion(const Value& v, size_t index) {
  version out;
  if (v.kind() != Value::Kind::kObject) {
    return Errorf("entry %d is not an object", index + 1);
  }
  Error err = ReadJson(v, out.rev.item);
  if (!err) {
    err =
        json::DecodeObject(v, {json::Bind("ID", out.id), json::Bind("N", out.n),
                               json::Bind("At", out.rev.at)});
  }
  if (err) return Errorf("entry %d: %w", index + 1, err);
  return out;
}

Result<ParsedExport> readList(const Value& doc) {
  if (doc.kind() != Value::Kind::kArray) {
    return Errorf("not a list of entries");
  }
  std::vector<version> versions;
  versions.reserve(doc.items().size());
  for (size_t i = 0; i < doc.items().size(); ++i) {
    Result<version> v = readVersion(doc.items()[i], i);
    if (!v.ok()) return v.error();
    versions.push_back(std::move(*v));
  }
  // Which entry each version belongs to, entries in order of first sight.
  std::unordered_map<std::string, size_t> slot;
  std::vector<std::vector<version*>> groups;
  for (version& v : versions) {
    if (v.id.empty()) {
      groups.push_back({&v});
      continue;
    }
    auto [it, inserted] = slot.try_emplace(v.id, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(&v);
  }
  ParsedExport out;
  out.entries.reserve(groups.size());
  for (std::vector<version*>& g : groups) {
    std::stable_sort(
        g.begin(), g.end(),
        [](const version* a, const version* b) { return a->n < b->n; });
    ImportedEntry e;
    e.revisions.reserve(g.size());
    for (version* v : g) e.revisions.push_back(std::move(v->rev));
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void WriteEntriesJson(std::ostream& out,
                      const std::vector<std::vector<Entry>>& entries) {
  out << "[";
  bool first = true;
  for (const std::vector<Entry>& versions : entries) {
    for (const Entry& e : versions) {
      out << (first ? "\n" : ",\n") << ToJson(e).Reveal();
      first = false;
    }
  }
  out << (first ? "]\n" : "\n]\n");
}

Result<ParsedExport> ReadEntriesJson(std::string_view text) {
  Result<Value> doc = json::Parse(text);
  if (!doc.ok()) return Errorf("reading JSON entries: %w", doc.error());
  Result<ParsedExport> out = readList(*doc);
  json::WipeTree(*doc);
  if (!out.ok()) return Errorf("reading JSON entries: %w", out.error());
  return out;
}

}  // namespace vault
