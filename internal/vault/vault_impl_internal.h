// The state behind a Vault: its document and keys, with the parts that keep
// it in step with its file (FileState), index its versions (EntryIndex) and
// remember what reads learnt (ReadCache), and the store's operations that
// span them. Library-internal: only internal/vault includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/vault/entry_index_internal.h"
#include "internal/vault/file_state_internal.h"
#include "internal/vault/read_cache_internal.h"
#include "internal/vault/records.h"
#include "internal/vault/vault.h"

namespace vault {

struct VaultImpl {
  // The state of v.
  static VaultImpl& of(Vault& v) { return *v.impl_; }
  static const VaultImpl& of(const Vault& v) { return *v.impl_; }
  // A vault for path with options, before anything is read or written:
  // what Create, read and Import start from.
  static Vault make(const std::string& path, const VaultOptions& options);

  // The document as the vault holds it; changed only through changeDoc
  // or by the operations that keep the index in step themselves. While
  // scanned holds the version list, doc's list is unset: whatever needs
  // the list as Versions makes it first (materialize), which even a
  // reading may do, hence mutable.
  mutable file doc;
  mutable std::optional<ScannedLog> scanned;
  // Empty until unlocked. Each in pages of its own, locked where the
  // system's limit allows: a program such as ks-mcp holds them for as long
  // as it runs.
  LockedBytes vaultKey;
  LockedBytes auth;
  VaultOptions options;
  FileState disk;
  // What reads remember so as not to decrypt or scan again. Reading
  // operations are const and fill these.
  mutable EntryIndex index;
  mutable ReadCache reads;

  // The document's versions (an empty list when it has none), made from
  // the rows first when scanned holds them.
  const std::vector<Version>& versions() const;
  // The version list in whichever form it is held.
  LogView log() const {
    return scanned ? LogView(*scanned) : LogView(versions());
  }
  // Turns the rows and the appended tail into the document's Versions, in
  // the same order, and tells the file state where each lies in its bytes.
  void materialize() const;
  // The document for changes that may renumber it: the index is rebuilt
  // at its next use.
  file& changeDoc() {
    materialize();
    index.drop();
    return doc;
  }
  // Appends v to the list in whichever form it is held.
  void appendVersion(Version v);
  // Builds the index of the list now rather than at its first use.
  void buildIndex() const { index.build(log()); }
  // Has the file state write the base's versions ahead (see
  // VaultOptions::writeAhead) when the list is still the rows read from it.
  void writeAhead();

  // Takes the vault key that keys.enc unseals from the header, and
  // keys.auth. On error nothing changes.
  Error unlockDerived(DerivedKeys keys);
  // Takes copies of both keys, forgetting what was learnt under the old
  // vault key. On error (no memory for them) nothing changes.
  Error takeKeys(std::string_view key, std::string_view authKey);

  // The version decrypted under the vault key.
  Result<Item> decrypt(const Version& v) const;
  // The version decrypted, or nothing after a warning naming it when it
  // does not decrypt: one damaged or forged version must not hide every
  // other entry. Without the vault key nothing can decrypt, so that stays
  // an error.
  Result<std::optional<Item>> decryptOrSkip(const Version& v) const;
  // decryptOrSkip through the read cache: the kept item, or null after the
  // warning when the version does not decrypt.
  Result<const Item*> newestItem(const Version& v) const;
  // Every entry's newest version with what the read cache knows of it,
  // deciding by decryption what it does not know (and then rewriting the
  // cache file).
  // The refs stay the vault's, valid until the list or what is known of
  // it changes.
  Result<const std::vector<newestRef>*> newestRefs() const;
  // The newest version of ref's entry, decrypted through the read cache.
  Result<const Item*> newestItem(const newestRef& ref) const {
    return newestItem(log().version(ref.at));
  }
  // The items of the refs that match keep and deleted, sorted by name, each
  // checked against its decryption (with everyEntry, every ref is): latest
  // and matches.
  template <typename Keep>
  Result<std::vector<Entry>> decryptedNewest(bool deleted, Keep keep,
                                             bool everyEntry) const;

  // Takes what was read from or written to the file as the base; a current
  // name cache follows it.
  void remember(FileIdentity identity, std::shared_ptr<const FileBytes> bytes,
                const Header& header, const std::string& server,
                std::vector<VersionSpan> spans);
  // After the file changed under the base: a current cache follows it.
  void namesFollowDisk();
  // Where the name cache of this vault belongs.
  CacheHome cacheHome() const { return {disk.path(), disk.base(), vaultKey}; }

  // What the version list held before a change that appends: a failed save
  // of the change puts it back with restoreAppended.
  struct appendMark {
    bool hadList = false;
    size_t size = 0;
  };
  appendMark markAppends() const;
  // A failed save leaves the list as it was after the appends (a merge it
  // made is undone by the save itself), so the appended versions are its
  // tail.
  void restoreAppended(const appendMark& mark);
};

// A version of this process that a merge moved to another number.
struct moved {
  std::string id;
  int64_t from = 0;
  int64_t to = 0;
};

// Save (file_merge.cc): merges what another process wrote since the base
// was read or written, then writes. The versions of this process the merge
// moved, so that Put can report the number its version got.
Result<std::vector<moved>> saveMerging(Vault& v);
// Merges disk, the file as another process left it, into v (file_merge.cc).
Result<std::vector<moved>> absorb(Vault& v, file disk);

}  // namespace vault
