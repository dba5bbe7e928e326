#include "internal/vault/vault.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/port/disk_file.h"
#include "internal/base/encoding.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_impl_internal.h"
#include "internal/vault/vault_internal.h"
#include "internal/vault/vault_scan.h"

namespace vault {

KDF NewKDF() { return NewKDF(kDefaultKdfCosts); }

KDF NewKDF(const KdfCosts& c) {
  InitCrypto();
  return KDF{RandomBytes(kSaltSize), c.time, c.memKiB, c.threads};
}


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

Vault::Vault() : impl_(std::make_unique<VaultImpl>()) {}
Vault::~Vault() = default;
Vault::Vault(Vault&& other)
    : impl_(std::exchange(other.impl_, std::make_unique<VaultImpl>())) {}
Vault& Vault::operator=(Vault&& other) {
  if (this != &other) {
    impl_ = std::exchange(other.impl_, std::make_unique<VaultImpl>());
  }
  return *this;
}

const std::string& Vault::Server() const { return impl_->doc.Server; }
const std::string& Vault::path() const { return impl_->disk.path(); }
const file& Vault::doc() const { return impl_->doc; }
const LockedBytes& Vault::Auth() const { return impl_->auth; }
const LockedBytes& Vault::VaultKey() const { return impl_->vaultKey; }

Error Vault::unlock(std::string_view master) {
  const KDF& kdf = impl_->doc.Header.KDF;
  // Salts made here have 16 bytes, and Argon2id as built here cannot take
  // one under kMinSaltSize: a shorter salt is damage like any other.
  if (kdf.Salt.value_or("").size() < kMinSaltSize) return kDecryptionFailed;
  Result<DerivedKeys> keys = Derive(master, kdf);
  if (!keys.ok()) return keys.error();
  return impl_->unlockDerived(std::move(*keys));
}

namespace {
bool sameKdf(const KDF& a, const KDF& b) {
  return a.Salt == b.Salt && a.Time == b.Time && a.MemKiB == b.MemKiB &&
         a.Threads == b.Threads;
}
}  // namespace

Error Vault::unlock(std::string_view master, const KDF& kdf, DerivedKeys keys) {
  const KDF& own = impl_->doc.Header.KDF;
  if (!sameKdf(kdf, own) || own.Salt.value_or("").size() < kMinSaltSize) {
    return unlock(master);
  }
  return impl_->unlockDerived(std::move(keys));
}

Error VaultImpl::unlockDerived(DerivedKeys keys) {
  Result<std::string> vk = open(
      keys.enc.Reveal(), doc.Header.WrappedKey.value_or(""), kVaultKeyLabel);
  if (!vk.ok()) return vk.error();
  // Every version is sealed under this key; any other length would make
  // every later seal and unseal fail.
  const size_t size = vk->size();
  Error err = size == kKeySize
                  ? takeKeys(*vk, keys.auth.Reveal())
                  : Errorf("vault key has %d bytes, want %d", size, kKeySize);
  WipeString(*vk);
  return err;
}

Error VaultImpl::takeKeys(std::string_view key, std::string_view authKey) {
  // Unlocked pages are still better than no vault: a system that allows no
  // locked memory at all gets keys that stay out of core dumps only.
  Result<LockedBytes> k =
      LockedBytes::Copy(key, LockedBytes::Locking::kWherePossible);
  if (!k.ok()) return k.error();
  Result<LockedBytes> a =
      LockedBytes::Copy(authKey, LockedBytes::Locking::kWherePossible);
  if (!a.ok()) return a.error();
  vaultKey = std::move(*k);
  auth = std::move(*a);
  // What was learnt under another vault key.
  reads.forget();
  index.refsChanged();
  return Error();
}

Error Vault::UnlockWith(std::string_view vaultKey, std::string_view auth) {
  if (vaultKey.size() != kKeySize || auth.size() != kKeySize) {
    return Errorf("keys of %d and %d bytes, want %d", vaultKey.size(),
                  auth.size(), kKeySize);
  }
  return impl_->takeKeys(vaultKey, auth);
}

Error Vault::Save() {
  Result<std::vector<moved>> saved = saveMerging(*this);
  return saved.ok() ? Error() : saved.error();
}

Error Vault::CheckWritable() const {
  // A rename would replace it all the same; the owner's missing write
  // permission says it is to stay as it is.
  if (IsReadOnlyFile(path())) return Errorf("%s: %w", path(), kReadOnlyVault);
  return Error();
}

void VaultImpl::remember(FileIdentity identity,
                         std::shared_ptr<const FileBytes> bytes,
                         const Header& header, const std::string& server,
                         std::vector<VersionSpan> spans) {
  disk.remember(identity, std::move(bytes), header, server, std::move(spans));
  namesFollowDisk();
}

Vault VaultImpl::make(const std::string& path, const VaultOptions& options) {
  Vault v;
  VaultImpl& d = of(v);
  d.disk = FileState(path);
  d.options = options;
  return v;
}

Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const VaultOptions& options) {
  return Create(path, email, master, server, kDefaultKdfCosts, options);
}

Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const KdfCosts& costs, const VaultOptions& options) {
  if (PathExists(path)) return Errorf("%s already exists", path);
  InitCrypto();
  KDF kdf = NewKDF(costs);
  Result<DerivedKeys> keys = Derive(master, kdf);
  if (!keys.ok()) return keys.error();
  SecretBytes vk(kKeySize);
  RandomFill(vk.data(), vk.size());
  Vault v = VaultImpl::make(path, options);
  VaultImpl& d = VaultImpl::of(v);
  d.doc.Header.Email = std::string(email);
  d.doc.Header.KDF = std::move(kdf);
  d.doc.Header.WrappedKey =
      seal(keys->enc.Reveal(), vk.Reveal(), kVaultKeyLabel);
  d.doc.Server = std::string(server);
  Error err = d.takeKeys(vk.Reveal(), keys->auth.Reveal());
  if (err) return err;
  err = v.Save();
  if (err) return err;
  return v;
}

Result<Vault> read(const std::string& path, const VaultOptions& options) {
  Result<FileContent> data = ReadWhole(path);
  if (!data.ok()) return data.error();
  Vault v = VaultImpl::make(path, options);
  VaultImpl& d = VaultImpl::of(v);
  std::vector<VersionSpan> spans;
  auto bytes = std::make_shared<const FileBytes>(std::move(data->bytes));
  Error err = ReadVaultText(bytes->view(), d.doc, &spans, bytes);
  if (err) return err;
  d.remember(data->identity, std::move(bytes), d.doc.Header, d.doc.Server,
             std::move(spans));
  return v;
}

Result<Vault> Open(const std::string& path, std::string_view master,
                   const VaultOptions& options) {
  Result<Vault> v = read(path, options);
  if (!v.ok()) return v.error();
  Error err = v->unlock(master);
  if (err) return err;
  return v;
}

Result<Vault> Import(const std::string& path, std::string_view master,
                     std::string_view server, const Header& header,
                     std::optional<PriorKeys> prior,
                     const VaultOptions& options) {
  Vault v = VaultImpl::make(path, options);
  VaultImpl& d = VaultImpl::of(v);
  d.doc.Header = header;
  d.doc.Server = std::string(server);
  Error err = prior ? v.unlock(master, prior->kdf, std::move(prior->keys))
                    : v.unlock(master);
  if (err) return err;
  err = v.Save();
  if (err) return err;
  return v;
}

file& VaultInternal::doc(Vault& v) { return VaultImpl::of(v).changeDoc(); }

void VaultInternal::setAuth(Vault& v, LockedBytes auth) {
  VaultImpl::of(v).auth = std::move(auth);
}

const WarningSink& VaultInternal::warnings(const Vault& v) {
  return VaultImpl::of(v).options.warn;
}

Result<std::optional<Item>> VaultInternal::decryptOrSkip(
    const Vault& v, const Version& version) {
  return VaultImpl::of(v).decryptOrSkip(version);
}

}  // namespace vault
