// What reading a vault has learnt, so that a process that lists or finds
// entries again and again (ks-mcp) decrypts only what changed: each entry's
// newest item as last decrypted, what the name cache knows of each entry's
// newest version (filled from the cache file beside a big vault too), and
// which versions do not decrypt. Library-internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/secret.h"
#include "internal/base/warning.h"
#include "internal/port/disk_file.h"
#include "internal/vault/entry_index_internal.h"
#include "internal/vault/file_state_internal.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"

namespace vault {

// Where the name cache of a vault belongs: the vault's path, the file as
// last read or written (null before the first), and the key the cache is
// sealed under.
struct CacheHome {
  const std::string& vaultPath;
  const DiskBase* base;
  const LockedBytes& vaultKey;
};

class ReadCache {
 public:
  // Warns warn that v does not decrypt, once per version however often it
  // is read.
  void warnUndecryptable(const Version& v, const WarningSink& warn) {
    warnUndecryptable(v.EntryID, v.N, warn);
  }
  // The same for version n of entry id, for a row read without its
  // Version.
  void warnUndecryptable(std::string_view id, int64_t n,
                         const WarningSink& warn);

  // The item kept for v's entry when it was decrypted from v itself (the
  // same number and the same blob, since a merge may hand a slot to
  // another blob); else null.
  const Item* kept(const Version& v) const;
  // Keeps item as the decryption of v, in place of what was kept for its
  // entry (whose secrets are wiped).
  const Item* keep(const Version& v, Item item);
  // How many entries have an item kept.
  size_t keptCount() const { return newest_.size(); }

  // Entry id -> what is known of its newest version without decrypting it
  // again. An entry counts only while its number and nonce are those of
  // its newest version in the list, so a list changed in any way is
  // followed.
  NameIndex& names() { return names_; }
  // Whether the cache file has been read into names (once per key).
  bool namesRead() const { return namesRead_; }
  // Whether names covered every entry at the last lookup of a big vault:
  // then a save or merge rewrites the cache file for the new bytes.
  bool namesCurrent() const { return namesCurrent_; }
  void setNamesCurrent(bool current) { namesCurrent_ = current; }

  // Reads the cache file at home into names, keeping what this process
  // learnt itself, which is never older than the file. A cache that is
  // missing, unreadable, sealed under another key, damaged or tied to
  // another file than home's base (by its identity) is ignored. Counts as
  // read either way.
  void readNames(const CacheHome& home);
  // Takes cache, opened already under the vault key, for readNames to use
  // instead of reading the file.
  void offerNames(OpenedNameCache cache) { offered_ = std::move(cache); }
  // Brings the cache file at home up to names, when there is a base, the
  // key is held and the list has at least minEntries entries: by
  // appending a frame of the entries that changed to the cache file this
  // process last read or wrote, when it is still there and has room; else
  // by writing it afresh from refs(), the entries whose names are known.
  // The cache only saves work: a failure to write it costs the next
  // process the decryptions this one made, nothing else.
  void writeNames(const CacheHome& home, size_t minEntries, const LogView& list,
                  size_t entries,
                  const std::function<std::vector<newestRef>()>& refs);
  // Drops the items and names learnt under another vault key (the items
  // are wiped). Which versions do not decrypt stays known.
  void forget();

 private:
  struct decrypted {
    int64_t n = 0;
    std::string blob;
    Item item;
  };
  // The cache file as this process last read or wrote it: what appending
  // a frame to it needs.
  struct cacheFile {
    std::string cacheId;
    uint32_t frames = 0;
    FileIdentity identity;       // of the cache file itself
    FileIdentity vaultIdentity;  // of the vault file it is tied to
  };
  // Appends the changed entries as a frame tied to home's base; false when
  // that cannot be done, and the file is then to be written afresh.
  bool appendNames(const CacheHome& home, cacheFile& known);
  void rewriteNames(const CacheHome& home, const LogView& list,
                    const std::vector<newestRef>& refs);

  std::set<std::pair<std::string, int64_t>> undecryptable_;
  std::unordered_map<std::string, decrypted> newest_;
  NameIndex names_;
  bool namesRead_ = false;
  bool namesCurrent_ = false;
  std::optional<cacheFile> file_;
  std::optional<OpenedNameCache> offered_;
};

}  // namespace vault
