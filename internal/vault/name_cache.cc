#include "internal/vault/name_cache.h"

#include <utility>

#include "internal/crypto/crypto.h"

namespace vault {
namespace {

// Bumped whenever the layout changes: an older cache is then ignored and
// rebuilt, never misread.
constexpr std::string_view kMagic = "ksnc";
constexpr uint32_t kFormat = 1;
constexpr size_t kHashSize = 32;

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
  std::string text() { return std::string(bytes(u32())); }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// The smallest entry: an empty id, number, empty nonce, flags and three
// empty texts.
constexpr size_t kMinEntrySize = 4 + 8 + 4 + 1 + 3 * 4;

}  // namespace

std::string NameCachePath(const std::string& vaultPath) {
  // A link that cannot be followed fails the vault's own save, which says
  // why; the cache only has to go somewhere.
  Result<std::string> target = ResolveLinks(vaultPath);
  return (target.ok() ? *target : vaultPath) + ".cache";
}

std::string_view BlobNonce(std::string_view blob) {
  return blob.substr(0, kNonceSize);
}

std::string VaultFileHash(std::string_view bytes) {
  static_assert(kHashSize == 32, "the hash is BLAKE2b-256");
  return Blake2b256(bytes);
}

std::string EncodeNameCache(const NameCacheContent& c) {
  size_t size = 64 + c.hash.size();
  for (const auto& [id, e] : c.entries) {
    size += kMinEntrySize + id.size() + e.nonce.size() + e.name.size() +
            e.username.size() + e.url.size();
  }
  std::string out;
  out.reserve(size);
  out += kMagic;
  putU32(out, kFormat);
  putU64(out, c.identity.device);
  putU64(out, c.identity.inode);
  putU64(out, static_cast<uint64_t>(c.identity.size));
  putU64(out, static_cast<uint64_t>(c.identity.mtimeNanos));
  putText(out, c.hash);
  putU32(out, static_cast<uint32_t>(c.entries.size()));
  for (const auto& [id, e] : c.entries) {
    putText(out, id);
    putU64(out, static_cast<uint64_t>(e.n));
    putText(out, e.nonce);
    out += static_cast<char>((e.deleted ? kDeleted : 0) |
                             (e.undecryptable ? kUndecryptable : 0));
    putText(out, e.name);
    putText(out, e.username);
    putText(out, e.url);
  }
  return out;
}

Result<NameCacheContent> DecodeNameCache(std::string_view plaintext) {
  const Error damaged = Errorf("name cache damaged");
  Reader r(plaintext);
  if (r.bytes(kMagic.size()) != kMagic || r.u32() != kFormat) return damaged;
  NameCacheContent c;
  c.identity.device = r.u64();
  c.identity.inode = r.u64();
  c.identity.size = static_cast<int64_t>(r.u64());
  c.identity.mtimeNanos = static_cast<int64_t>(r.u64());
  c.hash = r.text();
  const uint32_t count = r.u32();
  if (!r.ok() || c.hash.size() != kHashSize ||
      count > r.left() / kMinEntrySize) {
    return damaged;
  }
  c.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string id = r.text();
    NameCacheEntry e;
    e.n = static_cast<int64_t>(r.u64());
    e.nonce = r.text();
    const std::string_view flags = r.bytes(1);
    e.name = r.text();
    e.username = r.text();
    e.url = r.text();
    if (!r.ok() || e.nonce.size() > kNonceSize || e.n <= 0) return damaged;
    const auto f = static_cast<uint8_t>(flags[0]);
    if ((f & ~(kDeleted | kUndecryptable)) != 0) return damaged;
    e.deleted = (f & kDeleted) != 0;
    e.undecryptable = (f & kUndecryptable) != 0;
    if (!c.entries.emplace(std::move(id), std::move(e)).second) return damaged;
  }
  if (r.left() != 0) return damaged;
  return c;
}

}  // namespace vault
