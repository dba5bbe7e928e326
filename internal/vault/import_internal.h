// What the imports share inside the library: the index of what a vault
// already holds, and the storing of new entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/secret.h"
#include "internal/vault/import.h"
#include "internal/vault/records.h"

namespace vault {

class Vault;

// The items an import must not add again: the live entries at its start
// and what it added since. An item is covered when one of them has the same
// name, user, URL, password and notes and either carries no fields and no
// tags or carries all of the item's fields (name and value) and tags (under
// simple case folding). The keys hold passwords, as secrets.
class DuplicateIndex {
 public:
  bool covers(const Item& item) const;
  void add(const Item& item);

 private:
  struct extras {
    std::vector<SecretString> fields;  // name NUL value, sorted
    std::vector<std::string> tags;     // case-folded, sorted
  };
  struct hashText {
    size_t operator()(const SecretString& s) const {
      return std::hash<std::string_view>()(s.Reveal());
    }
  };
  static extras extrasOf(const Item& item);
  std::unordered_map<SecretString, std::vector<extras>, hashText> byCore_;
};

// Adds the parsed entries that are worth storing and not covered by index
// (which grows by each one added), each as a new entry whose versions are
// its revisions; names empty ones by hostOrURL; then saves once. A failed
// save takes every added version back out of memory and counts nothing
// imported. The counts of the summary are set; its format and leftOut are
// the caller's.
ImportSummary storeEntries(Vault& v, ParsedExport& parsed,
                           DuplicateIndex& index);

// Fills index with the live entries of v.
Error indexLiveEntries(const Vault& v, DuplicateIndex& index);

}  // namespace vault
