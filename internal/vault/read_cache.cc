/*
 * Remembers what one process has learnt from reading a vault, and mirrors the names part in a
 * sealed cache file. Items pass through keep and kept and stay in memory. readNames fills names_
 * from the file and notes in file_ what a later append needs; writeNames then appends the changes
 * or, when file_ is absent or the append fails, has the file replaced whole.
 */
#include "internal/vault/read_cache_internal.h"

#include <string_view>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/crypto/crypto.h"
#include "internal/vault/vault.h"

namespace vault {

void ReadCache::warnUndecryptable(std::string_view id, int64_t n,
                                  const WarningSink& warn) {
  // The insert reports whether the pair is new, so a second read of the same version stays silent.
  if (undecryptable_.emplace(std::string(id), n).second) {
    Warn(warn,
         Sprintf("version %d of entry %s does not decrypt; skipped", n, id));
  }
}

const Item* ReadCache::kept(const Version& v) const {
  // An absent blob compares as an empty one, matching what keep stores for it.
  const std::string_view blob =
      v.Blob ? std::string_view(*v.Blob) : std::string_view();
  auto it = newest_.find(v.EntryID);
  if (it != newest_.end() && it->second.n == v.N && it->second.blob == blob) {
    return &it->second.item;
  }
  return nullptr;
}

const Item* ReadCache::keep(const Version& v, Item item) {
  decrypted& slot = newest_[v.EntryID];
  slot.n = v.N;
  slot.blob = v.Blob ? std::string(*v.Blob) : std::string();
  slot.item = std::move(item);
  // The pointer survives keeps of other entries, since unordered_map does not move its elements;
  // forget ends it.
  return &slot.item;
}

void ReadCache::forget() {
  newest_.clear();
  names_.clear();
  namesRead_ = false;
  namesCurrent_ = false;
  file_.reset();
}

void ReadCache::readNames(const CacheHome& home) {
  namesRead_ = true;
  std::optional<OpenedNameCache> opened = std::move(offered_);
  // Moving out of an optional leaves it engaged, so the reset is what makes an offer count once.
  offered_.reset();
  if (home.base == nullptr) return;
  if (!opened) opened = OpenNameCacheAt(home.vaultPath, home.vaultKey.Reveal());
  if (!opened) return;
  Result<NameCacheFile>& cache = opened->file;
  if (!cache.ok()) return;
  // Reads take the file's identity as a promise that its bytes are those
  // this process saw; a cache of another identity may be of other bytes.
  const FileIdentity& vault = cache->content.identity;
  if (!(vault == home.base->identity)) return;
  file_ = cacheFile{std::move(cache->cacheId), cache->frames,
                    opened->identity, vault};
  // With nothing learnt yet, names_ equals the file, so it is marked written and no change is
  // pending.
  if (names_.size() == 0) {
    names_ = std::move(cache->content.entries);
    names_.markWritten();
    return;
  }
  cache->content.entries.forEach(
      [this](std::string_view id, const NameCacheEntry& e) {
        names_.adopt(id, e);
      });
  names_.holdAll(std::move(cache->content.entries));
}

namespace {

// A cache that has grown by this many frames is written afresh: reading it
// opens each frame apart, and most of what early frames say is outdated.
constexpr uint32_t kMaxFrames = 64;

}  // namespace

bool ReadCache::appendNames(const CacheHome& home, cacheFile& known) {
  // With 100 names, 25 changes are still appended and 26 cause a rewrite; with 3 names, one change
  // is enough, as 3 / 4 is 0.
  if (known.frames >= kMaxFrames || names_.changedCount() > names_.size() / 4) {
    return false;
  }
  const FileIdentity& vault = home.base->identity;
  Result<FileIdentity> appended = AppendToFile(
      NameCachePath(home.vaultPath),
      SealNameCacheFrame(home.vaultKey.Reveal(), known.cacheId, known.frames,
                         EncodeNameCache(vault, names_, true)),
      known.identity);
  if (!appended.ok()) return false;
  ++known.frames;
  known.identity = *appended;
  known.vaultIdentity = vault;
  names_.markWritten();
  return true;
}

void ReadCache::rewriteNames(const CacheHome& home, const LogView& list,
                             const std::vector<newestRef>& refs) {
  NameCacheContent content;
  content.identity = home.base->identity;
  content.entries.reserve(refs.size());
  // Views of what names_ holds, which outlives this write.
  for (const newestRef& r : refs) {
    content.entries.set(list.id(r.at), *r.names);
  }
  std::string cacheId;
  const std::string bytes =
      SealNameCacheFile(home.vaultKey.Reveal(), content, cacheId);
  Result<FileIdentity> written =
      ReplaceFile(NameCachePath(home.vaultPath), bytes);
  // names_ is not marked written here, so its changes stay pending, and without file_ the next
  // attempt is a full write.
  if (!written.ok()) {
    IgnoreError(written.error());
    file_.reset();
    return;
  }
  file_ = cacheFile{std::move(cacheId), 1, *written, content.identity};
  names_.markWritten();
}

void ReadCache::writeNames(
    const CacheHome& home, size_t minEntries, const LogView& list,
    size_t entries, const std::function<std::vector<newestRef>()>& refs) {
  if (home.base == nullptr || home.vaultKey.size() != kKeySize ||
      entries < minEntries) {
    return;
  }
  if (file_) {
    // Unchanged names still need a frame once the vault file's identity has moved on, because
    // readNames ignores a cache tied to another identity.
    if (names_.changedCount() == 0 &&
        file_->vaultIdentity == home.base->identity) {
      return;
    }
    if (appendNames(home, *file_)) return;
  }
  const std::vector<newestRef> known = refs();
  if (known.size() >= minEntries) rewriteNames(home, list, known);
}

}  // namespace vault
