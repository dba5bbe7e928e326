// The name cache: a file beside a big vault that remembers each entry's
// newest name, user name, URL and tags, so that finding one entry by name or
// searching for a text does not decrypt every entry's newest version first.
// It is derived data: sealed under the vault key, tied to the identity of
// the vault file it was built from (device, inode, size, modification and
// change times), and ignored (then rebuilt) whenever it is missing,
// unreadable, damaged or stale. It never holds a password, notes or a
// one-time secret.
//
// The file is a short plain header (its format and a random id of its own)
// followed by frames, each sealed apart, with the cache's id and the frame's
// place in the associated data: frames cannot be moved, dropped from the
// middle or taken from another cache. The first frame holds every entry; a
// change appends a frame with only the entries that changed and the
// identity of the vault file they now belong to, so a save of one entry
// writes one short frame. Of two frames that name an entry the later wins;
// the last frame's identity is the cache's.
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
#include "internal/port/disk_file.h"
#include "internal/vault/entry_key.h"

namespace vault {

// The associated data of the sealed frames begins with this, so that no
// version or key blob can pass for a frame, nor a frame for one of them.
inline constexpr std::string_view kNameCacheLabel = "ks1|namecache";

// The first bytes of a blob (its nonce, or all of a shorter blob), held in
// place: a cache entry names the blob it describes by them.
class BlobNonceText {
 public:
  static constexpr size_t kMax = 24;
  BlobNonceText() = default;
  BlobNonceText(std::string_view s);  // NOLINT: as the text it holds
  std::string_view view() const { return {bytes_, size_}; }
  size_t size() const { return size_; }
  friend bool operator==(const BlobNonceText& a, std::string_view b) {
    return a.view() == b;
  }

 private:
  char bytes_[kMax] = {};
  uint8_t size_ = 0;
};

// What the cache knows of one entry: which version it describes (its number
// and the nonce that opens its blob, which tells that blob from any other
// one in the same slot) and what that version holds that lookups and
// listings need. A version that did not decrypt is remembered as such, so
// that it is not tried again in every process. A number of 0 describes no
// version: what was known has been forgotten. The texts are views: in a
// NameIndex, of text it holds (a cache file's decrypted frames, or copies
// of what was learnt), so that reading a cache copies no entry's texts.
struct NameCacheEntry {
  int64_t n = 0;
  BlobNonceText nonce;  // longer texts are cut to BlobNonceText::kMax
  bool deleted = false;
  bool undecryptable = false;
  std::string_view name;
  std::string_view username;
  std::string_view url;
  // The version's tags as search matches them (SearchedTags, search.h):
  // only what a search needs, not the list.
  std::string_view tags;
};

// Entry id -> what is known of its newest version, found through a flat
// table: no node or id string of its own per entry, and entries that stay
// where they are as more are added (pointers to them stay valid until the
// index is cleared or assigned). It also tells which entries changed since
// it was last written, so that a write can append only those.
class NameIndex {
 public:
  NameIndex() = default;
  NameIndex(NameIndex&&) = default;
  NameIndex& operator=(NameIndex&&) = default;

  const NameCacheEntry* find(std::string_view id) const;
  // The same for an id whose key is known already.
  const NameCacheEntry* find(const EntryKey& key, std::string_view id) const;
  // The entry made position-th (forEach's order) when it is id's, else
  // null: a reader that looks entries up in the order a cache file was
  // written in finds each without a lookup.
  const NameCacheEntry* findAt(size_t position, std::string_view id) const {
    if (position >= count_) return nullptr;
    const slot& s = slotAt(static_cast<uint32_t>(position));
    return s.id == id ? &s.entry : nullptr;
  }
  // Takes e as what is known of id, as a change; e's texts are copied
  // into the index.
  const NameCacheEntry& learn(std::string_view id, const NameCacheEntry& e);
  // The same without copying: id (when new) and e's texts must live as
  // long as the index (literals, or text the index holds or will hold).
  NameCacheEntry& set(std::string_view id, const NameCacheEntry& e);
  // The entry of id, which must be there; changing it through this is no
  // change to write, and its texts must live as long as the index.
  NameCacheEntry& at(std::string_view id) {
    return slotAt(position(EntryKey::Of(id), id)).entry;
  }
  const NameCacheEntry& at(std::string_view id) const { return *find(id); }
  // Takes e as what is known of id when nothing is, not as a change: what
  // a cache file says is already written. False when id was known. As
  // with set, id and e's texts must live as long as the index.
  bool adopt(std::string_view id, const NameCacheEntry& e);
  // Forgets what is known of id (its number becomes 0), as a change.
  void forget(std::string_view id);
  size_t size() const { return count_; }
  void clear();
  void reserve(size_t n);
  // Holds text for the views of entries set from it.
  std::string_view hold(std::string text);
  // The same for a decrypted text, which is wiped when the index lets it
  // go.
  std::string_view hold(SecretString text);
  // Takes over what other holds for its entries' views.
  void holdAll(NameIndex&& other);

  // Calls f(id, entry) for every entry, in the order they were first made.
  template <typename F>
  void forEach(F f) const {
    for (const std::vector<slot>& block : blocks_) {
      for (const slot& s : block) f(s.id, s.entry);
    }
  }
  // The same for the entries changed since markWritten.
  template <typename F>
  void forEachChanged(F f) const {
    for (uint32_t at : changed_) f(slotAt(at).id, slotAt(at).entry);
  }
  size_t changedCount() const { return changed_.size(); }
  void markWritten();

 private:
  struct slot {
    std::string_view id;  // text the index holds
    bool changed = false;
    NameCacheEntry entry;
  };
  // Slots sit in blocks of this many that never move, reserved whole and
  // filled in place: one allocation per block rather than per few slots,
  // and no memory touched beyond the slots made.
  static constexpr uint32_t kBlockBits = 12;
  static constexpr uint32_t kBlockSize = uint32_t{1} << kBlockBits;
  slot& slotAt(uint32_t at) {
    return blocks_[at >> kBlockBits][at & (kBlockSize - 1)];
  }
  const slot& slotAt(uint32_t at) const {
    return blocks_[at >> kBlockBits][at & (kBlockSize - 1)];
  }
  uint32_t position(const EntryKey& key, std::string_view id) const;
  // A new slot for id, its place not yet in the table.
  uint32_t append(std::string_view id);
  // A new slot for id, which must not have one.
  uint32_t make(const EntryKey& key, std::string_view id);
  void touch(uint32_t at);

  std::vector<std::vector<slot>> blocks_;
  size_t count_ = 0;
  KeyTable table_;
  std::vector<uint32_t> changed_;
  // What the entries' texts are views of.
  std::vector<std::unique_ptr<const std::string>> held_;
  std::vector<SecretString> heldSecret_;
};

// One frame's plaintext: the vault file identity it brings the cache to,
// and the entries it holds.
struct NameCacheContent {
  FileIdentity identity;  // of the vault file the entries belong to
  NameIndex entries;
};

// The cache file of the vault at vaultPath: beside the file the path leads
// to (a symbolic link followed), as the lock file is, so that a vault named
// by a link and by its target has one cache.
std::string NameCachePath(const std::string& vaultPath);

// The nonce part of a version blob, as NameCacheEntry keeps it.
std::string_view BlobNonce(std::string_view blob);

// A frame's plaintext, and its reading: any damage (a short or long input,
// a count the bytes cannot hold, an id named twice) is an error. With
// changedOnly, only the entries changed since entries was last written.
std::string EncodeNameCache(const FileIdentity& identity,
                            const NameIndex& entries, bool changedOnly);
std::string EncodeNameCache(const NameCacheContent& content);
// The decoded entries' texts are views of plaintext, which they hold.
Result<NameCacheContent> DecodeNameCache(std::string plaintext);
Result<NameCacheContent> DecodeNameCache(SecretString plaintext);

// A cache file as read: its own id, how many frames it has, and what they
// say together (later frames over earlier ones, the last one's identity).
struct NameCacheFile {
  std::string cacheId;
  uint32_t frames = 0;
  NameCacheContent content;
};

// A whole cache file of one frame, for content, under a fresh random id.
// Returns the file's bytes and sets cacheId to that id.
std::string SealNameCacheFile(std::string_view key,
                              const NameCacheContent& content,
                              std::string& cacheId);
// A frame to append as the frames-th of the cache cacheId.
std::string SealNameCacheFrame(std::string_view key, std::string_view cacheId,
                               uint32_t frames, std::string_view plaintext);
// Reads a whole cache file; any damage, another format or a frame that does
// not open under key is an error.
Result<NameCacheFile> OpenNameCacheFile(std::string_view key,
                                        std::string_view bytes);

// A cache file read and opened before the vault it belongs to could look
// at it (while its versions were being read): its bytes' identity, and
// what opening them under the vault key gave.
struct OpenedNameCache {
  FileIdentity identity;
  Result<NameCacheFile> file;
};
// Reads and opens the cache file of the vault at vaultPath under key;
// nothing when there is none or it cannot be read.
std::optional<OpenedNameCache> OpenNameCacheAt(const std::string& vaultPath,
                                               std::string_view key);

// Vaults with fewer entries than this get no cache file: deciding every
// name costs little there, and a small vault should not grow a second file.
// The programs use this; a vault opened with other options (VaultOptions,
// vault.h) uses the count they give.
inline constexpr size_t kNameCacheMinEntries = 1000;

}  // namespace vault
