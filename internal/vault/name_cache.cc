#include "internal/vault/name_cache.h"

#include <algorithm>
#include <utility>

#include "internal/crypto/crypto.h"

namespace vault {
namespace {

// Bumped whenever the layout changes: an older cache is then ignored and
// rebuilt, never misread.
constexpr std::string_view kMagic = "ksnc";
constexpr uint32_t kFormat = 3;
constexpr size_t kCacheIdSize = 16;

constexpr uint8_t kDeleted = 1;
constexpr uint8_t kUndecryptable = 2;

void putU32(std::string& out, uint32_t x) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((x >> (8 * i)) & 0xFF);
}
void putU64(std::string& out, uint64_t x) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((x >> (8 * i)) & 0xFF);
}
void putText(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads the plaintext front to back; the first shortfall sticks, so the
// caller checks once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  size_t left() const { return in_.size(); }
  std::string_view bytes(size_t n) {
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string_view out = in_.substr(0, n);
    in_.remove_prefix(n);
    return out;
  }
  uint64_t u64(int width = 8) {
    std::string_view b = bytes(width);
    uint64_t x = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      x |= uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
    }
    return x;
  }
  uint32_t u32() { return static_cast<uint32_t>(u64(4)); }
  std::string_view text() { return bytes(u32()); }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// The smallest entry: an empty id, number, empty nonce, flags and four
// empty texts.
constexpr size_t kMinEntrySize = 4 + 8 + 4 + 1 + 4 * 4;

// Binds a frame to its cache and its place there.
std::string frameLabel(std::string_view cacheId, uint32_t index) {
  std::string ad(kNameCacheLabel);
  ad += '|';
  ad += cacheId;
  putU32(ad, index);
  return ad;
}

void putEntry(std::string& out, std::string_view id, const NameCacheEntry& e) {
  putText(out, id);
  putU64(out, static_cast<uint64_t>(e.n));
  putText(out, e.nonce.view());
  out += static_cast<char>((e.deleted ? kDeleted : 0) |
                           (e.undecryptable ? kUndecryptable : 0));
  putText(out, e.name);
  putText(out, e.username);
  putText(out, e.url);
  putText(out, e.tags);
}

// Reads one entry into e, its texts views of what r reads; false on any
// damage.
bool readEntry(Reader& r, std::string_view& id, NameCacheEntry& e) {
  id = r.text();
  e.n = static_cast<int64_t>(r.u64());
  const std::string_view nonce = r.text();
  const std::string_view flags = r.bytes(1);
  e.name = r.text();
  e.username = r.text();
  e.url = r.text();
  e.tags = r.text();
  if (!r.ok() || nonce.size() > BlobNonceText::kMax) return false;
  // A forgotten entry is written as such: it must not match any version.
  if (e.n < 0) return false;
  e.nonce = nonce;
  const auto f = static_cast<uint8_t>(flags[0]);
  if ((f & ~(kDeleted | kUndecryptable)) != 0) return false;
  e.deleted = (f & kDeleted) != 0;
  e.undecryptable = (f & kUndecryptable) != 0;
  return true;
}

}  // namespace

BlobNonceText::BlobNonceText(std::string_view s) {
  size_ = static_cast<uint8_t>(std::min(s.size(), kMax));
  std::copy_n(s.data(), size_, bytes_);
}

uint32_t NameIndex::position(const EntryKey& key, std::string_view id) const {
  return table_.find(key, [&](uint32_t at) { return slotAt(at).id == id; });
}

const NameCacheEntry* NameIndex::find(std::string_view id) const {
  return find(EntryKey::Of(id), id);
}

const NameCacheEntry* NameIndex::find(const EntryKey& key,
                                      std::string_view id) const {
  const uint32_t at = position(key, id);
  return at == KeyTable::kNone ? nullptr : &slotAt(at).entry;
}

void NameIndex::touch(uint32_t at) {
  slot& s = slotAt(at);
  if (s.changed) return;
  s.changed = true;
  changed_.push_back(at);
}

uint32_t NameIndex::append(std::string_view id) {
  const auto at = static_cast<uint32_t>(count_);
  if ((at & (kBlockSize - 1)) == 0) blocks_.emplace_back().reserve(kBlockSize);
  blocks_.back().emplace_back().id = id;
  ++count_;
  return at;
}

uint32_t NameIndex::make(const EntryKey& key, std::string_view id) {
  const uint32_t at = append(id);
  table_.insert(key, at);
  return at;
}

NameCacheEntry& NameIndex::set(std::string_view id, const NameCacheEntry& e) {
  const EntryKey key = EntryKey::Of(id);
  uint32_t at = position(key, id);
  if (at == KeyTable::kNone) at = make(key, id);
  touch(at);
  return slotAt(at).entry = e;
}

const NameCacheEntry& NameIndex::learn(std::string_view id,
                                       const NameCacheEntry& e) {
  const EntryKey key = EntryKey::Of(id);
  uint32_t at = position(key, id);
  // The id and the texts, copied into one piece the index holds.
  std::string texts;
  const bool fresh = at == KeyTable::kNone;
  texts.reserve((fresh ? id.size() : 0) + e.name.size() + e.username.size() +
                e.url.size() + e.tags.size());
  if (fresh) texts.append(id);
  texts.append(e.name).append(e.username).append(e.url).append(e.tags);
  std::string_view held = hold(std::move(texts));
  if (fresh) {
    at = make(key, held.substr(0, id.size()));
    held.remove_prefix(id.size());
  }
  NameCacheEntry copy = e;
  copy.name = held.substr(0, e.name.size());
  copy.username = held.substr(e.name.size(), e.username.size());
  held.remove_prefix(e.name.size() + e.username.size());
  copy.url = held.substr(0, e.url.size());
  copy.tags = held.substr(e.url.size());
  touch(at);
  return slotAt(at).entry = copy;
}

bool NameIndex::adopt(std::string_view id, const NameCacheEntry& e) {
  const auto at = static_cast<uint32_t>(count_);
  const uint32_t known = table_.insertNew(
      EntryKey::Of(id), at, [&](uint32_t k) { return slotAt(k).id == id; });
  if (known != KeyTable::kNone) return false;
  slotAt(append(id)).entry = e;
  return true;
}

void NameIndex::forget(std::string_view id) {
  const uint32_t at = position(EntryKey::Of(id), id);
  if (at == KeyTable::kNone) return;
  slotAt(at).entry = NameCacheEntry{};
  touch(at);
}

void NameIndex::clear() {
  blocks_.clear();
  count_ = 0;
  table_.clear();
  changed_.clear();
  held_.clear();
  heldSecret_.clear();
}

void NameIndex::reserve(size_t n) { table_.reserve(n); }

std::string_view NameIndex::hold(std::string text) {
  held_.push_back(std::make_unique<const std::string>(std::move(text)));
  return *held_.back();
}

std::string_view NameIndex::hold(SecretString text) {
  // The buffer moves with the string, so views of it stay valid.
  heldSecret_.push_back(std::move(text));
  return heldSecret_.back().Reveal();
}

void NameIndex::holdAll(NameIndex&& other) {
  for (auto& h : other.held_) held_.push_back(std::move(h));
  other.held_.clear();
  for (SecretString& h : other.heldSecret_) heldSecret_.push_back(std::move(h));
  other.heldSecret_.clear();
}

void NameIndex::markWritten() {
  for (uint32_t at : changed_) slotAt(at).changed = false;
  changed_.clear();
}

std::optional<OpenedNameCache> OpenNameCacheAt(const std::string& vaultPath,
                                               std::string_view key) {
  Result<FileContent> data = ReadWhole(NameCachePath(vaultPath));
  if (!data.ok()) return std::nullopt;
  return OpenedNameCache{data->identity,
                         OpenNameCacheFile(key, data->bytes.view())};
}

std::string NameCachePath(const std::string& vaultPath) {
  // A link that cannot be followed fails the vault's own save, which says
  // why; the cache only has to go somewhere.
  Result<std::string> target = ResolveLinks(vaultPath);
  return (target.ok() ? *target : vaultPath) + ".cache";
}

std::string_view BlobNonce(std::string_view blob) {
  return blob.substr(0, kNonceSize);
}

std::string EncodeNameCache(const NameCacheContent& c) {
  return EncodeNameCache(c.identity, c.entries, false);
}

std::string EncodeNameCache(const FileIdentity& id, const NameIndex& entries,
                            bool changedOnly) {
  const size_t count = changedOnly ? entries.changedCount() : entries.size();
  std::string out;
  out.reserve(64 + count * (kMinEntrySize + 24 + BlobNonceText::kMax + 48));
  for (uint64_t x : {id.device, id.inode, static_cast<uint64_t>(id.size),
                     static_cast<uint64_t>(id.mtimeNanos),
                     static_cast<uint64_t>(id.ctimeNanos)}) {
    putU64(out, x);
  }
  putU32(out, static_cast<uint32_t>(count));
  auto put = [&out](std::string_view entryId, const NameCacheEntry& e) {
    putEntry(out, entryId, e);
  };
  if (changedOnly) {
    entries.forEachChanged(put);
  } else {
    entries.forEach(put);
  }
  return out;
}

namespace {

// Decodes text, which c's entries hold already, into c.
Result<NameCacheContent> decodeHeld(NameCacheContent c, std::string_view text) {
  const Error damaged = Errorf("name cache damaged");
  Reader r(text);
  c.identity.device = r.u64();
  c.identity.inode = r.u64();
  c.identity.size = static_cast<int64_t>(r.u64());
  c.identity.mtimeNanos = static_cast<int64_t>(r.u64());
  c.identity.ctimeNanos = static_cast<int64_t>(r.u64());
  const uint32_t count = r.u32();
  if (!r.ok() || count > r.left() / kMinEntrySize) return damaged;
  c.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view id;
    NameCacheEntry e;
    if (!readEntry(r, id, e)) return damaged;
    if (!c.entries.adopt(id, e)) return damaged;
  }
  if (r.left() != 0) return damaged;
  return c;
}

}  // namespace

Result<NameCacheContent> DecodeNameCache(std::string plaintext) {
  NameCacheContent c;
  const std::string_view text = c.entries.hold(std::move(plaintext));
  return decodeHeld(std::move(c), text);
}

Result<NameCacheContent> DecodeNameCache(SecretString plaintext) {
  NameCacheContent c;
  const std::string_view text = c.entries.hold(std::move(plaintext));
  return decodeHeld(std::move(c), text);
}

std::string SealNameCacheFrame(std::string_view key, std::string_view cacheId,
                               uint32_t frames, std::string_view plaintext) {
  const std::string sealed = SealNonce(key, RandomBytes(kNonceSize), plaintext,
                                       frameLabel(cacheId, frames));
  std::string out;
  out.reserve(4 + sealed.size());
  putU32(out, static_cast<uint32_t>(sealed.size()));
  out += sealed;
  return out;
}

std::string SealNameCacheFile(std::string_view key,
                              const NameCacheContent& content,
                              std::string& cacheId) {
  InitCrypto();
  cacheId = RandomBytes(kCacheIdSize);
  std::string out(kMagic);
  putU32(out, kFormat);
  out += cacheId;
  out += SealNameCacheFrame(key, cacheId, 0, EncodeNameCache(content));
  return out;
}

Result<NameCacheFile> OpenNameCacheFile(std::string_view key,
                                        std::string_view bytes) {
  const Error damaged = Errorf("name cache damaged");
  Reader r(bytes);
  if (r.bytes(kMagic.size()) != kMagic || r.u32() != kFormat) return damaged;
  NameCacheFile file;
  file.cacheId = std::string(r.bytes(kCacheIdSize));
  if (!r.ok()) return damaged;
  while (r.left() > 0) {
    const std::string_view sealed = r.bytes(r.u32());
    if (!r.ok()) return damaged;
    Result<SecretString> plain =
        OpenSealed(key, sealed, frameLabel(file.cacheId, file.frames));
    if (!plain.ok()) return plain.error();
    // The index keeps views into the decrypted text itself, which it wipes
    // when it lets go: no copy of it is made.
    Result<NameCacheContent> frame = DecodeNameCache(std::move(*plain));
    if (!frame.ok()) return frame.error();
    NameCacheContent& c = file.content;
    c.identity = frame->identity;
    if (file.frames == 0) {
      c.entries = std::move(frame->entries);
    } else {
      frame->entries.forEach(
          [&c](std::string_view id, const NameCacheEntry& e) {
            c.entries.set(id, e);
          });
      c.entries.holdAll(std::move(frame->entries));
    }
    ++file.frames;
  }
  if (file.frames == 0) return damaged;
  file.content.entries.markWritten();
  return file;
}

}  // namespace vault
