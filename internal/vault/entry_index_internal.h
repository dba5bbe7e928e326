// The index of a vault's version list: each entry's highest number and where
// its newest version lies, so that an append does not scan the whole log,
// nor does a lookup pass over every version. It also keeps the last answer
// of the lookups that pass over each entry's newest version, while nothing
// that may change it has happened. And the list itself as a big vault's
// reading leaves it: rows of the file's bytes rather than a Version each.
// Library-internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/port/disk_file.h"
#include "internal/vault/entry_key.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"
#include "internal/vault/vault_scan.h"

namespace vault {

// A vault's version list while no one has needed it as Versions: the rows
// the quick reading found in the file's bytes, then the versions this
// process appended since. Reading a big vault then makes no Version, id
// string or blob view per version, and dropping it frees a few arrays.
struct ScannedLog {
  std::shared_ptr<const FileBytes> bytes;
  bool hasList = false;  // the file's list was not null
  std::vector<VersionRow> rows;
  std::vector<Version> tail;
};

// The version list in either form, through one surface. Positions count
// the rows first, then the tail. Valid while the list it views is
// unchanged.
class LogView {
 public:
  explicit LogView(const std::vector<Version>& list) : list_(&list) {}
  explicit LogView(const ScannedLog& log)
      : log_(&log), text_(log.bytes->view()) {}

  size_t size() const {
    return list_ ? list_->size() : log_->rows.size() + log_->tail.size();
  }
  std::string_view id(size_t at) const {
    if (const Version* v = stored(at)) return v->EntryID;
    return RowEntryId(text_, log_->rows[at]);
  }
  int64_t n(size_t at) const {
    if (const Version* v = stored(at)) return v->N;
    return log_->rows[at].n;
  }
  EntryKey key(size_t at) const {
    if (const Version* v = stored(at)) return EntryKey::Of(v->EntryID);
    return log_->rows[at].key;
  }
  // What BlobNonce gives of the version's blob, decoding no more of it.
  BlobNonceText nonce(size_t at) const;
  // The version at, as a Version of its own (its blob a view of the text).
  Version version(size_t at) const;
  Time createdAt(size_t at) const {
    if (const Version* v = stored(at)) return v->CreatedAt;
    return RowCreatedAt(text_, log_->rows[at]);
  }
  // The Version at holds when it is one already, else null.
  const Version* stored(size_t at) const {
    if (list_) return &(*list_)[at];
    if (at < log_->rows.size()) return nullptr;
    return &log_->tail[at - log_->rows.size()];
  }

 private:
  const std::vector<Version>* list_ = nullptr;
  const ScannedLog* log_ = nullptr;
  std::string_view text_;
};

// An entry's newest version, by its position in the list, with what the
// read cache knows of it. Positions hold while the list only grows, in
// either form and whatever bytes it is read from.
struct newestRef {
  size_t at;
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
  void build(const LogView& log);
  // The highest number of entry id in log (0 when it has none).
  int64_t highestN(const LogView& log, std::string_view id);
  // log has just gained, at its end, version n of entry id, of which
  // names is what is known: the index follows when it covered the list
  // before, else it is dropped, and remembered refs follow too.
  void appended(const LogView& log, std::string_view id, int64_t n,
                const NameCacheEntry* names);
  // The position of the newest version of every entry of log, in the
  // order the entries first appear there.
  std::vector<size_t> newest(const LogView& log);
  // Rebuilt at its next use.
  void drop() {
    covered_ = kNone;
    ++generation_;
  }

  // The remembered refs hold while nothing that may change them happened:
  // everything that does (the index dropped or rebuilt, what is known of
  // an entry learnt or forgotten other than by an append) calls this.
  void refsChanged() { ++generation_; }
  // The refs remembered for a list of size versions, or null when they no
  // longer hold.
  const std::vector<newestRef>* refs(size_t size) const;
  void rememberRefs(size_t size, std::vector<newestRef> refs);
  // FoldHash of each remembered ref's name, in the refs' order, made at
  // the first call and kept with them: what a lookup by name compares
  // first. The refs must hold (refs gave them just now).
  const std::vector<uint64_t>& nameHashes();

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct top {
    int64_t n = 0;
    size_t newestAt = 0;  // the position of the entry's newest version
  };
  struct refsMemo {
    uint64_t generation = 0;
    size_t size = 0;
    std::vector<newestRef> refs;
    std::vector<uint64_t> nameHashes;  // empty until asked for
  };
  // The rank of an entry (its place in tops_) in log, or KeyTable::kNone.
  uint32_t rankOf(const LogView& log, const EntryKey& key,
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
