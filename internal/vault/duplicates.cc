// The duplicate rule every import shares, and the small helpers its readers
// use.
#include <algorithm>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/vault/import_internal.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

// The key of every import before fields and tags: an item without either
// is covered by exactly what covered it then.
SecretString coreKey(const Item& item) {
  // Room for five parts and four separators. The NUL after each part keeps user "ab" with URL "c"
  // apart from user "a" with URL "bc".
  SecretString key = SecretString::WithCapacity(
      item.Name.size() + item.Username.size() + item.URL.size() +
      item.Password.size() + item.Notes.size() + 4);
  for (std::string_view part :
       {std::string_view(item.Name), std::string_view(item.Username),
        std::string_view(item.URL), item.Password.Reveal()}) {
    key.append(part);
    key.push_back('\0');
  }
  key.append(item.Notes.Reveal());
  return key;
}

// Sorting and std::includes must use this same order, otherwise the subset test in covers gives
// wrong answers.
bool revealedLess(const SecretString& a, const SecretString& b) {
  return a.Reveal() < b.Reveal();
}

std::string folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    // A real U+FFFD in the text is three bytes wide, so the width tells it from a byte that failed
    // to decode.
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

void sortUnique(std::vector<SecretString>& v) {
  std::sort(v.begin(), v.end(), revealedLess);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// Searches in sequence, so the list keeps the order in which the reasons first appeared.
void countLeftOut(std::vector<LeftOut>& leftOut, std::string_view what) {
  for (LeftOut& l : leftOut) {
    if (l.what == what) {
      ++l.count;
      return;
    }
  }
  leftOut.push_back({std::string(what), 1});
}

// A name, a URL or tags alone are not enough.
bool worthStoring(const Item& item) {
  return !item.Password.empty() || !item.Username.empty() ||
         !item.Notes.empty() || !item.TOTP.empty() || !item.Fields.empty();
}

// Both lists end up sorted and free of repeats, as std::includes in covers expects. Tags are
// folded, so "Work" equals "work"; field names and values are compared exactly.
DuplicateIndex::extras DuplicateIndex::extrasOf(const Item& item) {
  extras e;
  e.fields.reserve(item.Fields.size());
  for (const ItemField& f : item.Fields) {
    SecretString& k = e.fields.emplace_back(
        SecretString::WithCapacity(f.Name.size() + 1 + f.Value.size()));
    k.append(f.Name);
    k.push_back('\0');
    k.append(f.Value.Reveal());
  }
  for (const std::string& t : item.Tags) e.tags.push_back(folded(t));
  sortUnique(e.fields);
  sortUnique(e.tags);
  return e;
}

// An item is covered if one indexed entry with the same core has no extras at all, or has every
// field and tag of the item. Entries are not combined: one with tag a and another with tag b do
// not cover an item with both.
bool DuplicateIndex::covers(const Item& item) const {
  const auto it = byCore_.find(coreKey(item));
  if (it == byCore_.end()) return false;
  const extras mine = extrasOf(item);
  for (const extras& e : it->second) {
    if ((e.fields.empty() && e.tags.empty()) ||
        (std::includes(e.fields.begin(), e.fields.end(), mine.fields.begin(),
                       mine.fields.end(), revealedLess) &&
         std::includes(e.tags.begin(), e.tags.end(), mine.tags.begin(),
                       mine.tags.end()))) {
      return true;
    }
  }
  return false;
}

void DuplicateIndex::add(const Item& item) {
  byCore_[coreKey(item)].push_back(extrasOf(item));
}

// If the listing fails, the index is left as it was.
Error indexLiveEntries(const Vault& v, DuplicateIndex& index) {
  Result<std::vector<Entry>> live = v.latest(false);
  if (!live.ok()) return live.error();
  for (const Entry& e : *live) index.add(e);
  return Error();
}

}  // namespace vault
