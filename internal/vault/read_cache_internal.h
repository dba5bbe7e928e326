// What reading a vault has learnt, so that a process that lists or finds
// entries again and again (ks-mcp) decrypts only what changed: each entry's
// newest item as last decrypted, what the name cache knows of each entry's
// newest version (filled from the cache file beside a big vault too), and
// which versions do not decrypt. Library-internal.
#pragma once

#include <cstddef>
#include <cstdint>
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
  void warnUndecryptable(const Version& v, const WarningSink& warn);

  // The item kept for v's entry when it was decrypted from v itself (the
  // same number and the same blob, since a merge may hand a slot to
  // another blob); else null.
  const Item* kept(const Version& v) const;
  // Keeps item as the decryption of v, in place of what was kept for its
  // entry (wiped first).
  const Item* keep(const Version& v, const Item& item);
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
  // other bytes than home's base is ignored. Counts as read either way.
  void readNames(const CacheHome& home);
  // Rewrites the cache file at home from refs, when there is a base, the
  // key is held and refs has at least minEntries entries. The cache only
  // saves work: a failure to write it costs the next process the
  // decryptions this one made, nothing else.
  void writeNames(const CacheHome& home, size_t minEntries,
                  const std::vector<newestRef>& refs);
  // The file under the base changed: its hash is worked out again when
  // needed. (A new file may even have the old one's identity, an inode
  // reused within one clock tick.)
  void diskChanged() { diskHash_.reset(); }
  // Drops the items and names learnt under another vault key (the items
  // are wiped). Which versions do not decrypt stays known.
  void forget();

 private:
  struct decrypted {
    int64_t n = 0;
    std::string blob;
    Item item;
  };
  // The hash of base's bytes, worked out once per identity.
  const std::string& diskHash(const DiskBase& base);

  std::set<std::pair<std::string, int64_t>> undecryptable_;
  std::unordered_map<std::string, decrypted> newest_;
  NameIndex names_;
  bool namesRead_ = false;
  bool namesCurrent_ = false;
  std::optional<std::pair<FileIdentity, std::string>> diskHash_;
};

}  // namespace vault
