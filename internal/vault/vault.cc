#include "internal/vault/vault.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/side_task.h"
#include "internal/crypto/crypto.h"
#include "internal/port/disk_file.h"
#include "internal/port/random_access_file.h"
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

Result<SecretString> open(std::string_view key, std::string_view blob,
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
const file& Vault::doc() const {
  impl_->materialize();
  return impl_->doc;
}
const Header& Vault::header() const { return impl_->doc.Header; }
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
  Result<SecretString> vk = open(
      keys.enc.Reveal(), doc.Header.WrappedKey.value_or(""), kVaultKeyLabel);
  if (!vk.ok()) return vk.error();
  // Every version is sealed under this key; any other length would make
  // every later seal and unseal fail.
  if (vk->size() != kKeySize) {
    return Errorf("vault key has %d bytes, want %d", vk->size(), kKeySize);
  }
  return takeKeys(vk->Reveal(), keys.auth.Reveal());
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

void VaultImpl::writeAhead() {
  if (!scanned || scanned->rows.empty() || !scanned->tail.empty()) return;
  const DiskBase* base = disk.base();
  if (base == nullptr || base->bytes != scanned->bytes) return;
  const VersionRow& last = scanned->rows.back();
  disk.writeAhead(last.at + last.length);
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

namespace {

// read, of bytes already read from path.
Result<Vault> readContent(const std::string& path, FileContent data,
                          const VaultOptions& options) {
  Vault v = VaultImpl::make(path, options);
  VaultImpl& d = VaultImpl::of(v);
  std::vector<VersionSpan> spans;
  auto bytes = std::make_shared<FileBytes>(std::move(data.bytes));
  // A file in the writer's own layout is kept as rows of its bytes: a
  // command that looks at a few entries makes no Version for the others.
  ScannedVaultFile quick;
  if (ScanVaultRows(bytes->view(), quick)) {
    d.doc.Header = std::move(quick.header);
    d.doc.Server = std::move(quick.server);
    d.doc.Cursor = quick.cursor;
    d.scanned = ScannedLog{bytes, quick.hasList, std::move(quick.rows), {}};
  } else if (Error err = ReadVaultText(bytes->view(), d.doc, &spans, bytes)) {
    return err;
  }
  d.remember(data.identity, std::move(bytes), d.doc.Header, d.doc.Server,
             std::move(spans));
  return v;
}

}  // namespace

Result<Vault> read(const std::string& path, const VaultOptions& options) {
  Result<FileContent> data = ReadWhole(path);
  if (!data.ok()) return data.error();
  return readContent(path, std::move(*data), options);
}

namespace {

// More than any header this writer puts out needs: its email, salt and
// wrapped key take a few hundred bytes.
constexpr size_t kHeaderPrefix = 4096;

// The header of the file at path as its first bytes alone give it; nothing
// when they cannot be read or do not hold a whole header as the writer
// writes one.
std::optional<Header> headerAtStart(const std::string& path) {
  Result<RandomAccessFile> file = RandomAccessFile::Open(path);
  if (!file.ok()) return std::nullopt;
  std::string prefix(kHeaderPrefix, '\0');
  Result<size_t> got = file->ReadAt(0, prefix.data(), prefix.size());
  if (!got.ok()) return std::nullopt;
  prefix.resize(*got);
  return ScanVaultHeader(prefix);
}

// read on a thread of its own, the versions indexed too, while meanwhile
// has header on this one.
Result<Vault> readBeside(const std::string& path, const VaultOptions& options,
                         const Header& header,
                         const std::function<void(const Header*)>& meanwhile) {
  std::optional<Result<Vault>> v;
  SideTask reading([&] {
    Result<FileContent> data = ReadWhole(path);
    if (!data.ok()) {
      v.emplace(data.error());
      return;
    }
    v.emplace(readContent(path, std::move(*data), options));
    if (!v->ok()) return;
    VaultImpl& d = VaultImpl::of(**v);
    d.buildIndex();
    if (options.writeAhead) d.writeAhead();
  });
  meanwhile(&header);
  reading.join();
  return std::move(*v);
}

}  // namespace

Result<Vault> ReadWhile(const std::string& path, const VaultOptions& options,
                        HeaderFrom from,
                        const std::function<void(const Header*)>& meanwhile) {
  // The header is read from the file's first bytes, so that what needs it
  // (the key derivation) starts before the whole file has been read. A
  // file replaced in between may give another header than its versions'
  // file; the caller checks what it derived against the header read.
  if (from == HeaderFrom::kFileStart) {
    if (std::optional<Header> early = headerAtStart(path)) {
      return readBeside(path, options, *early, meanwhile);
    }
  }
  Result<FileContent> data = ReadWhole(path);
  if (!data.ok()) return data.error();
  if (from == HeaderFrom::kWholeFile) {
    Result<Vault> v = readContent(path, std::move(*data), options);
    if (!v.ok()) return v;
    const VaultImpl& d = VaultImpl::of(*v);
    SideTask indexing([&d] { d.buildIndex(); });
    meanwhile(&d.doc.Header);
    indexing.join();
    return v;
  }
  const std::optional<Header> header = ScanVaultHeader(data->bytes.view());
  if (!header) {
    meanwhile(nullptr);
    return readContent(path, std::move(*data), options);
  }
  std::optional<Result<Vault>> v;
  SideTask reading([&] {
    v.emplace(readContent(path, std::move(*data), options));
    if (v->ok()) VaultImpl::of(**v).buildIndex();
  });
  meanwhile(&*header);
  reading.join();
  return std::move(*v);
}

Result<Vault> Open(const std::string& path, std::string_view master,
                   const VaultOptions& options) {
  // The keys are derived from the header at the file's start while the
  // versions are read: a big vault's reading then costs little beyond the
  // derivation. What is reported, and in which order, stays that of read
  // then unlock: unlock takes these keys only for the header read.
  InitCrypto();
  std::optional<PriorKeys> prior;
  Result<Vault> v = ReadWhile(path, options, HeaderFrom::kFileStart,
                              [&](const Header* header) {
    if (header == nullptr) return;
    Result<DerivedKeys> keys = Derive(master, header->KDF);
    if (keys.ok()) prior = PriorKeys{header->KDF, std::move(*keys)};
  });
  if (!v.ok()) return v.error();
  Error err = prior ? v->unlock(master, prior->kdf, std::move(prior->keys))
                    : v->unlock(master);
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

void VaultInternal::offerNames(Vault& v, OpenedNameCache cache) {
  VaultImpl::of(v).reads.offerNames(std::move(cache));
}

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
