// The name cache's frame plaintext over arbitrary bytes. What reads back
// must write and read back the same; then the input, sealed under a small
// vault's key as that vault's cache, must leave every decrypted reading as
// it is without a cache. The first byte ties the cache to the vault file,
// puts the vault's own entries, numbers and nonces under the fuzzed names
// and flags, so that the entry checks pass and only decryption can tell,
// and chooses whether the input is the cache's only frame or a frame
// appended after another, and whether one bit of the file, at a place it
// picks, is flipped. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_vault.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"

namespace {

using fuzzing::Check;

struct Small {
  std::string path;
  vault::SecretBytes key;
  std::string want;  // latest, live and deleted, without a cache
  struct newest {
    std::string id;
    int64_t n = 0;
    std::string nonce;
  };
  std::vector<newest> entries;
};

std::string readings(vault::Vault& v) {
  std::string out;
  for (bool deleted : {false, true}) {
    vault::Result<std::vector<vault::Entry>> all = v.latest(deleted);
    Check(all.ok());
    out += vault::ToJson(*all).Reveal();
    vault::Result<std::vector<vault::Entry>> listed = v.summaries(deleted);
    Check(listed.ok());
  }
  return out;
}

vault::Vault reopen(const Small& s, const vault::VaultOptions& options) {
  vault::Result<vault::Vault> v = vault::read(s.path, options);
  Check(v.ok());
  Check(!v->UnlockWith(s.key.Reveal(), std::string(32, 'a')));
  return std::move(*v);
}

const Small& small() {
  static const Small made = [] {
    Small s;
    std::string dir;
    vault::Vault v = fuzzing::NewVault("name-cache", dir);
    s.path = dir + "/vault.json";
    const std::string id =
        v.Put("", vault::Item{"alpha", "u", vault::SecretString("p")})->id;
    Check(v.Put("",
                vault::Item{"beta", "u", vault::SecretString("p"), "https://b"})
              .ok());
    Check(
        v.Put(id,
              vault::Item{"alpha", "", vault::SecretString("p2"), "", {}, true})
            .ok());
    s.key = vault::SecretBytes(v.VaultKey().Reveal());
    for (const vault::Version& ver : *std::as_const(v).doc().Versions) {
      Small::newest one{ver.EntryID, ver.N,
                        std::string(vault::BlobNonce(*ver.Blob))};
      bool known = false;
      for (Small::newest& e : s.entries) {
        if (e.id == one.id) {
          e = one;
          known = true;
        }
      }
      if (!known) s.entries.push_back(one);
    }
    vault::Vault fresh = reopen(s, {static_cast<size_t>(-1)});
    s.want = readings(fresh);
    return s;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Small& s = small();
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  vault::Result<vault::NameCacheContent> c =
      vault::DecodeNameCache(std::string(text));
  if (!c.ok()) return 0;
  const std::string again = vault::EncodeNameCache(*c);
  vault::Result<vault::NameCacheContent> back = vault::DecodeNameCache(again);
  Check(back.ok() && vault::EncodeNameCache(*back) == again &&
        back->entries.size() == c->entries.size());

  if (data[0] & 1) {
    vault::Result<std::optional<vault::FileIdentity>> id =
        vault::StatFile(s.path);
    Check(id.ok() && id->has_value());
    c->identity = **id;
  }
  if (data[0] & 2) {
    vault::NameCacheContent adopted;
    adopted.identity = c->identity;
    size_t i = 0;
    c->entries.forEach([&](std::string_view, const vault::NameCacheEntry& e) {
      if (i == s.entries.size()) return;
      vault::NameCacheEntry mine = e;
      mine.n = s.entries[i].n;
      mine.nonce = std::string_view(s.entries[i].nonce);
      adopted.entries.learn(s.entries[i++].id, mine);
    });
    c = std::move(adopted);
  }
  std::string bytes;
  std::string cacheId;
  if (data[0] & 4) {
    // The input as a frame appended after a first one without entries.
    vault::NameCacheContent first;
    first.identity = c->identity;
    bytes = vault::SealNameCacheFile(s.key.Reveal(), first, cacheId);
    bytes += vault::SealNameCacheFrame(s.key.Reveal(), cacheId, 1,
                                       vault::EncodeNameCache(*c));
  } else {
    bytes = vault::SealNameCacheFile(s.key.Reveal(), *c, cacheId);
  }
  vault::Result<vault::NameCacheFile> opened =
      vault::OpenNameCacheFile(s.key.Reveal(), bytes);
  Check(opened.ok() && opened->content.identity == c->identity);
  if (data[0] & 8) bytes[(data[0] >> 4) * bytes.size() / 16] ^= 1;
  {
    std::ofstream out(vault::NameCachePath(s.path),
                      std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // A cache for every vault, however small.
  vault::Vault v = reopen(s, {1});
  Check(readings(v) == s.want);
  return 0;
}
