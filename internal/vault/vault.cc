#include "internal/vault/vault.h"

#include <chrono>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/port/disk_file.h"
#include "internal/base/encoding.h"
#include "internal/vault/vault_internal.h"
#include "internal/vault/vault_scan.h"

namespace vault {
namespace {

// How long a save waits for another process's save to end. Saves take
// milliseconds; ten seconds covers a slow disk and still ends in a clear
// error when a writer hangs while holding the lock.
constexpr std::chrono::seconds kLockWait{10};

}  // namespace

KDF NewKDF() { return NewKDF(kDefaultKdfCosts); }

KDF NewKDF(const KdfCosts& c) {
  InitCrypto();
  return KDF{RandomBytes(kSaltSize), c.time, c.memKiB, c.threads};
}

namespace {
KdfCosts serverFloor = kServerKdfFloor;
}  // namespace

ScopedServerKdfFloor::ScopedServerKdfFloor(const KdfCosts& floor)
    : previous_(serverFloor) {
  serverFloor = floor;
}
ScopedServerKdfFloor::~ScopedServerKdfFloor() { serverFloor = previous_; }
KdfCosts ServerKdfFloor() { return serverFloor; }

Result<DerivedKeys> Derive(std::string_view master, const KDF& kdf) {
  // Checked before anything is allocated: the parameters come from a file
  // or a server.
  if (Error err = CheckKdf(kdf)) return err;
  Result<SecretBytes> stretched = Argon2id(
      master, kdf.Salt.value_or(""), kdf.Time, kdf.MemKiB, KdfLanes(kdf));
  if (!stretched.ok()) return stretched.error();
  DerivedKeys keys;
  keys.enc = hk(stretched->Reveal(), kEncKeyLabel);
  keys.auth = hk(stretched->Reveal(), kAuthKeyLabel);
  return keys;
}

SecretBytes hk(std::string_view secret, std::string_view label) {
  return Hkdf(secret, label);
}

std::string seal(std::string_view key, std::string_view plaintext,
                 std::string_view ad) {
  InitCrypto();
  return sealNonce(key, RandomBytes(kNonceSize), plaintext, ad);
}

std::string sealNonce(std::string_view key, std::string_view nonce,
                      std::string_view plaintext, std::string_view ad) {
  return SealNonce(key, nonce, plaintext, ad);
}

Result<std::string> open(std::string_view key, std::string_view blob,
                         std::string_view ad) {
  return OpenSealed(key, blob, ad);
}

std::string newID() {
  InitCrypto();
  return HexEncode(RandomBytes(12));
}

std::string versionLabel(std::string_view entryId, int64_t n) {
  std::string label(kVersionLabelPrefix);
  label += '|';
  label += entryId;
  label += '|';
  label += std::to_string(n);
  return label;
}

Error Vault::unlock(std::string_view master) {
  // Salts made here have 16 bytes, and Argon2id as built here cannot take
  // one under kMinSaltSize: a shorter salt is damage like any other.
  if (f_.Header.KDF.Salt.value_or("").size() < kMinSaltSize) {
    return kDecryptionFailed;
  }
  Result<DerivedKeys> keys = Derive(master, f_.Header.KDF);
  if (!keys.ok()) return keys.error();
  return unlockDerived(std::move(*keys));
}

namespace {
bool sameKdf(const KDF& a, const KDF& b) {
  return a.Salt == b.Salt && a.Time == b.Time && a.MemKiB == b.MemKiB &&
         a.Threads == b.Threads;
}
}  // namespace

Error Vault::unlock(std::string_view master, const KDF& kdf, DerivedKeys keys) {
  if (!sameKdf(kdf, f_.Header.KDF) ||
      f_.Header.KDF.Salt.value_or("").size() < kMinSaltSize) {
    return unlock(master);
  }
  return unlockDerived(std::move(keys));
}

Error Vault::unlockDerived(DerivedKeys keys) {
  Result<std::string> vk = open(
      keys.enc.Reveal(), f_.Header.WrappedKey.value_or(""), kVaultKeyLabel);
  if (!vk.ok()) return vk.error();
  SecretBytes key(*vk);
  WipeString(*vk);
  // Every version is sealed under this key; any other length would make
  // every later seal and unseal fail.
  if (key.size() != kKeySize) {
    return Errorf("vault key has %d bytes, want %d", key.size(), kKeySize);
  }
  vk_ = std::move(key);
  newest_.clear();
  forgetNames();
  auth_ = std::move(keys.auth);
  return Error();
}

Error Vault::UnlockWith(SecretBytes vaultKey, SecretBytes auth) {
  if (vaultKey.size() != kKeySize || auth.size() != kKeySize) {
    return Errorf("keys of %d and %d bytes, want %d", vaultKey.size(),
                  auth.size(), kKeySize);
  }
  vk_ = std::move(vaultKey);
  newest_.clear();
  forgetNames();
  auth_ = std::move(auth);
  return Error();
}

Error Vault::Save() {
  Result<std::vector<moved>> saved = saveMerging();
  return saved.ok() ? Error() : saved.error();
}

Result<std::vector<Vault::moved>> Vault::saveMerging() {
  Error err = MakeParentDirs(path_);
  if (err) return err;
  const std::string lockPath = path_ + ".lock";
  Result<FileLock> lock = LockFile(lockPath, ScaledLimit(kLockWait));
  if (!lock.ok()) {
    if (!Is(lock.error(), kLockHeld)) return lock.error();
    return Errorf("vault is busy: another process holds %s", lockPath);
  }
  Result<std::optional<replaced>> now = readIfReplaced();
  if (!now.ok()) return now.error();
  std::vector<moved> moves;
  // Copied only when another process wrote: a failed write then puts back
  // the vault as it was before the merge.
  std::optional<file> before;
  if (*now) {
    before = f_;
    Result<std::vector<moved>> merged = absorb(std::move((*now)->doc));
    if (!merged.ok()) return merged.error();
    moves = std::move(*merged);
  }
  json::Writer w = json::Writer::Indented("", " ");
  // A version takes about 250 bytes plus its blob in the file.
  size_t estimate = 1024;
  if (f_.Versions) {
    for (const Version& v : *f_.Versions) estimate += 250 + v.Blob.encodedSize();
  }
  w.Reserve(estimate);
  // A version as it was read or last written is copied from those bytes
  // rather than encoded again. SpanHolds compares every member with the
  // text, so a version changed in any way (or a list reordered by a merge)
  // is encoded afresh instead of copied wrongly.
  const std::string_view known = disk_ ? disk_->bytes->view() : "";
  const std::vector<VersionSpan> none;
  const std::vector<VersionSpan>& knownSpans = disk_ ? disk_->spans : none;
  std::vector<VersionSpan> spans;
  if (f_.Versions) spans.reserve(f_.Versions->size());
  size_t copied = 0;
  WriteVaultFile(w, f_, [&](json::Writer& out, size_t i, const Version& ver) {
    const size_t mark = out.str().size();
    if (i < knownSpans.size() && SpanHolds(known, knownSpans[i], ver)) {
      out.Verbatim(known.substr(knownSpans[i].offset, knownSpans[i].length));
      ++copied;
    } else {
      WriteJson(out, ver);
    }
    const size_t start = out.str().find('{', mark);
    spans.push_back({start, out.str().size() - start});
  });
  std::string bytes = w.Take();
  Result<FileIdentity> written = ReplaceFile(path_, bytes);
  if (!written.ok()) {
    if (before) {
      f_ = std::move(*before);
      dropTops();
    }
    return written.error();
  }
  copiedAtSave_ = copied;
  remember(*written, std::make_shared<const FileBytes>(std::move(bytes)),
           f_.Header, f_.Server, std::move(spans));
  rebaseBlobs(false);
  return moves;
}

void Vault::rebaseBlobs(bool checked) {
  if (!disk_ || !f_.Versions) return;
  std::vector<Version>& list = *f_.Versions;
  const std::string_view text = disk_->bytes->view();
  const std::vector<VersionSpan>& spans = disk_->spans;
  for (size_t i = 0; i < list.size() && i < spans.size(); ++i) {
    LazyBlob& blob = list[i].Blob;
    if (!blob.has_value()) continue;
    if (checked && !SpanHolds(text, spans[i], list[i])) continue;
    if (std::optional<std::string_view> t = BlobTextAt(text, spans[i])) {
      blob.rebase(disk_->bytes, *t);
    }
  }
}

void Vault::remember(FileIdentity identity,
                     std::shared_ptr<const FileBytes> bytes,
                     const Header& header, const std::string& server,
                     std::vector<VersionSpan> spans) {
  disk_ = diskBase{identity, std::move(bytes), header, server, std::move(spans)};
  namesFollowDisk();
}

Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server) {
  return Create(path, email, master, server, kDefaultKdfCosts);
}

Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const KdfCosts& costs) {
  if (PathExists(path)) return Errorf("%s already exists", path);
  InitCrypto();
  KDF kdf = NewKDF(costs);
  Result<DerivedKeys> keys = Derive(master, kdf);
  if (!keys.ok()) return keys.error();
  SecretBytes vk(kKeySize);
  RandomFill(vk.data(), vk.size());
  Vault v;
  v.path_ = path;
  v.f_.Header.Email = std::string(email);
  v.f_.Header.KDF = std::move(kdf);
  v.f_.Header.WrappedKey =
      seal(keys->enc.Reveal(), vk.Reveal(), kVaultKeyLabel);
  v.f_.Server = std::string(server);
  v.vk_ = std::move(vk);
  v.auth_ = std::move(keys->auth);
  Error err = v.Save();
  if (err) return err;
  return v;
}

Result<Vault> read(const std::string& path) {
  Result<FileContent> data = ReadWhole(path);
  if (!data.ok()) return data.error();
  Vault v;
  v.path_ = path;
  std::vector<VersionSpan> spans;
  auto bytes = std::make_shared<const FileBytes>(std::move(data->bytes));
  Error err = ReadVaultText(bytes->view(), v.f_, &spans, bytes);
  if (err) return err;
  v.remember(data->identity, std::move(bytes), v.f_.Header, v.f_.Server,
             std::move(spans));
  return v;
}

Result<Vault> Open(const std::string& path, std::string_view master) {
  Result<Vault> v = read(path);
  if (!v.ok()) return v.error();
  Error err = v->unlock(master);
  if (err) return err;
  return v;
}

Result<Vault> Import(const std::string& path, std::string_view master,
                     std::string_view server, const Header& header,
                     LoginResult* in) {
  Vault v;
  v.doc().Header = header;
  v.doc().Server = std::string(server);
  v.path_ = path;
  Error err =
      in ? v.unlock(master, in->kdf,
                    DerivedKeys{std::move(in->enc), std::move(in->auth)})
         : v.unlock(master);
  if (err) return err;
  err = v.Save();
  if (err) return err;
  return v;
}

}  // namespace vault
