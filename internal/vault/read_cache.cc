#include "internal/vault/read_cache_internal.h"

#include <string_view>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/crypto/crypto.h"
#include "internal/vault/vault.h"

namespace vault {

void ReadCache::warnUndecryptable(const Version& v, const WarningSink& warn) {
  if (undecryptable_.emplace(v.EntryID, v.N).second) {
    Warn(warn, Sprintf("version %d of entry %s does not decrypt; skipped", v.N,
                       v.EntryID));
  }
}

const Item* ReadCache::kept(const Version& v) const {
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
  return &slot.item;
}

void ReadCache::forget() {
  newest_.clear();
  names_.clear();
  namesRead_ = false;
  namesCurrent_ = false;
}

void ReadCache::readNames(const CacheHome& home) {
  namesRead_ = true;
  if (home.base == nullptr) return;
  const DiskBase& base = *home.base;
  Result<FileContent> data = ReadWhole(NameCachePath(home.vaultPath));
  if (!data.ok()) return;
  Result<SecretString> plain =
      open(home.vaultKey.Reveal(), data->bytes.view(), kNameCacheLabel);
  if (!plain.ok()) return;
  Result<NameCacheContent> content = DecodeNameCache(plain->Reveal());
  if (!content.ok()) return;
  // The file as this vault read it: its identity vouches for the hash
  // recorded with it; another identity needs the bytes hashed.
  if (content->identity == base.identity) {
    diskHash_.emplace(base.identity, content->hash);
  } else if (diskHash(base) != content->hash) {
    return;
  }
  for (auto& [id, names] : content->entries) {
    names_.try_emplace(id, std::move(names));
  }
}

const std::string& ReadCache::diskHash(const DiskBase& base) {
  if (!diskHash_ || diskHash_->first != base.identity) {
    diskHash_.emplace(base.identity, VaultFileHash(base.bytes->view()));
  }
  return diskHash_->second;
}

void ReadCache::writeNames(const CacheHome& home, size_t minEntries,
                           const std::vector<newestRef>& refs) {
  if (home.base == nullptr || home.vaultKey.size() != kKeySize ||
      refs.size() < minEntries) {
    return;
  }
  NameCacheContent content;
  content.identity = home.base->identity;
  content.hash = diskHash(*home.base);
  content.entries.reserve(refs.size());
  for (const newestRef& r : refs) {
    content.entries.emplace(r.version->EntryID, *r.names);
  }
  Result<FileIdentity> written = ReplaceFile(
      NameCachePath(home.vaultPath),
      seal(home.vaultKey.Reveal(), EncodeNameCache(content), kNameCacheLabel));
  if (!written.ok()) IgnoreError(written.error());
}

}  // namespace vault
