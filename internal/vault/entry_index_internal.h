// The index of a vault's version list: each entry's highest number and where
// its newest version lies, so that an append does not scan the whole log,
// nor does a lookup pass over every version. It also keeps the last answer
// of the lookups that pass over each entry's newest version, while nothing
// that may change it has happened. Library-internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/vault/entry_key.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"

namespace vault {

// An entry's newest version with what the read cache knows of it.
struct newestRef {
  const Version* version;
  const NameCacheEntry* names;
};

// Built from the list at the first use that needs it, kept current by
// appended, and dropped whenever the list is replaced or cut back (a
// merge, a failed save's rollback, a change through the document). It
// remembers the size of the list it was built for, so a list changed
// behind its back by size is caught too. Numbers of 0 and below never
// count, so 0 means "no such entry"; of two versions with one number the
// earlier stays the newest.
class EntryIndex {
 public:
  // Builds the index for log unless it covers a list of log's size.
  void build(const std::vector<Version>& log);
  // The highest number of entry id in log (0 when it has none).
  int64_t highestN(const std::vector<Version>& log, const std::string& id);
  // log has just gained, at its end, version n of entry id: the index
  // follows when it covered the list before, else it is dropped.
  void appended(const std::vector<Version>& log, const std::string& id,
                int64_t n);
  // The newest version of every entry of log, in the order the entries
  // first appear there. The pointers are into log.
  std::vector<const Version*> newest(const std::vector<Version>& log);
  // Rebuilt at its next use.
  void drop() {
    covered_ = kNone;
    ++generation_;
  }

  // The remembered refs hold while nothing that may change them happened:
  // everything that does (the index dropped or rebuilt, an append, what is
  // known of an entry learnt or forgotten) calls this.
  void refsChanged() { ++generation_; }
  // The refs remembered for the list at base with size versions, or null
  // when they no longer hold (the refs point into the list, so it must
  // still live where it did with the size it had).
  const std::vector<newestRef>* refs(const Version* base, size_t size) const;
  void rememberRefs(const Version* base, size_t size,
                    std::vector<newestRef> refs);

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct top {
    int64_t n = 0;
    size_t newestAt = 0;  // the position of the entry's newest version
  };
  struct refsMemo {
    uint64_t generation = 0;
    const Version* base = nullptr;
    size_t size = 0;
    std::vector<newestRef> refs;
  };
  // The rank of an entry (its place in tops_) in the list log, or kNone.
  uint32_t rankOf(const std::vector<Version>& log, const EntryKey& key,
                  std::string_view id) const;
  // Each entry's highest number and where its newest version lies, entries
  // in the order they first appear in the list, found by their keys.
  std::vector<top> tops_;
  KeyTable ranks_;
  // The list size the index was built for; kNone when dropped.
  size_t covered_ = kNone;
  std::optional<refsMemo> memo_;
  uint64_t generation_ = 0;
};

}  // namespace vault
