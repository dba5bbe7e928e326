// The name cache: a file beside a big vault that remembers each entry's
// newest name, user name and URL, so that finding one entry by name does not
// decrypt every entry's newest version first. It is derived data: sealed
// under the vault key, tied to the exact bytes of the vault file it was built
// from, and ignored (then rebuilt) whenever it is missing, unreadable,
// damaged or stale. It never holds a password, notes or a one-time secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/port/disk_file.h"
#include "internal/base/error.h"

namespace vault {

// The associated data of the sealed cache, so that no version or key blob
// can pass for a cache, nor the cache for one of them.
inline constexpr std::string_view kNameCacheLabel = "ks1|namecache";

// What the cache knows of one entry: which version it describes (its number
// and the nonce that opens its blob, which tells that blob from any other
// one in the same slot) and what that version holds that lookups and
// listings need. A version that did not decrypt is remembered as such, so
// that it is not tried again in every process.
struct NameCacheEntry {
  int64_t n = 0;
  std::string nonce;  // the first 24 bytes of the blob, or all of a shorter one
  bool deleted = false;
  bool undecryptable = false;
  std::string name;
  std::string username;
  std::string url;
};

// Entry id -> what the cache knows of its newest version.
using NameIndex = std::unordered_map<std::string, NameCacheEntry>;

// The plaintext of a cache file.
struct NameCacheContent {
  FileIdentity identity;  // of the vault file the entries were read from
  std::string hash;       // BLAKE2b-256 of that file's bytes
  NameIndex entries;
};

// The cache file of the vault at vaultPath: beside the file the path leads
// to (a symbolic link followed), as the lock file is, so that a vault named
// by a link and by its target has one cache.
std::string NameCachePath(const std::string& vaultPath);

// The nonce part of a version blob, as NameCacheEntry keeps it.
std::string_view BlobNonce(std::string_view blob);

// BLAKE2b-256 of bytes: the tie between a cache and a vault file.
std::string VaultFileHash(std::string_view bytes);

// The plaintext form, and its reading: any damage (a short or long input,
// an unknown format version, a count the bytes cannot hold) is an error.
std::string EncodeNameCache(const NameCacheContent& content);
Result<NameCacheContent> DecodeNameCache(std::string_view plaintext);

// Vaults with fewer entries than this get no cache file: deciding every
// name costs little there, and a small vault should not grow a second file.
// The programs use this; a vault opened with other options (VaultOptions,
// vault.h) uses the count they give.
inline constexpr size_t kNameCacheMinEntries = 1000;

}  // namespace vault
