// The duplicate rule every import shares, and the small helpers its readers
// use.
#include <algorithm>
#include <utility>

#include "internal/base/secret.h"
#include "internal/base/unicode.h"
#include "internal/vault/import_internal.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

// The key of every import before fields and tags: an item without either
// is covered by exactly what covered it then.
std::string coreKey(const Item& item) {
  std::string key;
  key.reserve(item.Name.size() + item.Username.size() + item.URL.size() +
              item.Password.size() + item.Notes.size() + 4);
  key.append(item.Name).append(1, '\0');
  key.append(item.Username).append(1, '\0');
  key.append(item.URL).append(1, '\0');
  key.append(item.Password).append(1, '\0');
  key.append(item.Notes);
  return key;
}

std::string folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune == kReplacementChar && r.width == 1) {
      out += s[i];  // an invalid byte stands for itself
    } else {
      AppendRune(out, FoldCase(r.rune));
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

void countLeftOut(std::vector<LeftOut>& leftOut, std::string_view what) {
  for (LeftOut& l : leftOut) {
    if (l.what == what) {
      ++l.count;
      return;
    }
  }
  leftOut.push_back({std::string(what), 1});
}

bool worthStoring(const Item& item) {
  return !item.Password.empty() || !item.Username.empty() ||
         !item.Notes.empty() || !item.TOTP.empty() || !item.Fields.empty();
}

DuplicateIndex::extras DuplicateIndex::extrasOf(const Item& item) {
  extras e;
  e.fields.reserve(item.Fields.size());
  for (const ItemField& f : item.Fields) {
    std::string k;
    k.reserve(f.Name.size() + 1 + f.Value.size());
    k.append(f.Name).append(1, '\0').append(f.Value);
    e.fields.push_back(std::move(k));
  }
  for (const std::string& t : item.Tags) e.tags.push_back(folded(t));
  sortUnique(e.fields);
  sortUnique(e.tags);
  return e;
}

DuplicateIndex::~DuplicateIndex() {
  while (!byCore_.empty()) {
    auto node = byCore_.extract(byCore_.begin());
    WipeString(node.key());
    for (extras& e : node.mapped()) {
      for (std::string& f : e.fields) WipeString(f);
    }
  }
}

bool DuplicateIndex::covers(const Item& item) const {
  std::string key = coreKey(item);
  const auto it = byCore_.find(key);
  WipeString(key);
  if (it == byCore_.end()) return false;
  extras mine = extrasOf(item);
  bool covered = false;
  for (const extras& e : it->second) {
    if ((e.fields.empty() && e.tags.empty()) ||
        (std::includes(e.fields.begin(), e.fields.end(), mine.fields.begin(),
                       mine.fields.end()) &&
         std::includes(e.tags.begin(), e.tags.end(), mine.tags.begin(),
                       mine.tags.end()))) {
      covered = true;
      break;
    }
  }
  for (std::string& f : mine.fields) WipeString(f);
  return covered;
}

void DuplicateIndex::add(const Item& item) {
  std::string key = coreKey(item);
  auto [it, inserted] = byCore_.try_emplace(std::move(key));
  if (!inserted) WipeString(key);
  it->second.push_back(extrasOf(item));
}

Error indexLiveEntries(const Vault& v, DuplicateIndex& index) {
  Result<std::vector<Entry>> live = v.latest(false);
  if (!live.ok()) return live.error();
  for (Entry& e : *live) {
    index.add(e);
    WipeItem(e);
  }
  return Error();
}

}  // namespace vault
