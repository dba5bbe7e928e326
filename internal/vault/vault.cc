#include "internal/vault/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/vault/crypto.h"
#include "internal/vault/encoding.h"
#include "internal/vault/vault_internal.h"

namespace vault {
namespace {

// Go-style system error text: "open /x: no such file or directory".
Error sysError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("%s %s: %s", op, path, ErrnoText(errnum));
}

Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  // Sized once from the file's length; a file that grows meanwhile still
  // reads whole.
  struct stat st;
  size_t want = 65536;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  std::string data;
  size_t len = 0;
  for (;;) {
    if (len == data.size()) data.resize(std::max(want, data.size() * 2));
    ssize_t n = ::read(fd, data.data() + len, data.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(len);
  return data;
}

Error mkdirAll(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Error err = mkdirAll(dir.substr(0, slash));
    if (err) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return sysError("mkdir", dir, errno);
  }
  return Error();
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Writes data to path atomically: a crash leaves either the old file or the
// new one, never an empty or half-written one.
Error replaceFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", tmp, errno);
  // A temporary file left by an older run may carry wider permissions.
  Error err;
  if (::fchmod(fd, 0600) != 0) err = sysError("chmod", tmp, errno);
  if (!err) err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = sysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", tmp, errno);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return sysError("rename " + tmp, path, errno);
  }
  // Make the rename itself durable.
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir = "/";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The rename has happened; a directory that cannot be synced still
    // holds the new file, so this is best effort.
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

}  // namespace

KDF NewKDF() { return NewKDF(kDefaultKdfCosts); }

KDF NewKDF(const KdfCosts& c) {
  InitCrypto();
  return KDF{RandomBytes(kSaltSize), c.time, c.memKiB, c.threads};
}

Result<DerivedKeys> Derive(std::string_view master, const KDF& kdf) {
  const auto lanes = static_cast<uint32_t>(kdf.Threads & 0xFF);
  Result<SecretBytes> stretched = Argon2id(
      master, kdf.Salt.value_or(""), kdf.Time, kdf.MemKiB, lanes);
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
  Result<std::string> vk = open(keys->enc.Reveal(),
                                      f_.Header.WrappedKey.value_or(""),
                                      kVaultKeyLabel);
  if (!vk.ok()) return vk.error();
  SecretBytes key(*vk);
  WipeString(*vk);
  // Every version is sealed under this key; any other length would make
  // every later seal and unseal fail.
  if (key.size() != kKeySize) {
    return Errorf("vault key has %d bytes, want %d", key.size(), kKeySize);
  }
  vk_ = std::move(key);
  auth_ = std::move(keys->auth);
  return Error();
}

Error Vault::Save() {
  json::Writer w = json::Writer::Indented("", " ");
  // A version takes about 250 bytes plus its blob in the file.
  size_t estimate = 1024;
  if (f_.Versions) {
    for (const Version& v : *f_.Versions) estimate += 250 + v.Blob.value_or("").size() * 4 / 3;
  }
  w.Reserve(estimate);
  WriteJson(w, f_);
  size_t slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Error err = mkdirAll(path_.substr(0, slash));
    if (err) return err;
  }
  return replaceFile(path_, w.str());
}

Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server) {
  return Create(path, email, master, server, kDefaultKdfCosts);
}

Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const KdfCosts& costs) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Errorf("%s already exists", path);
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
  Result<std::string> data = readWhole(path);
  if (!data.ok()) return data.error();
  Vault v;
  v.path_ = path;
  Error err = ReadVaultFile(*data, v.f_);
  if (err) return err;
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
                     std::string_view server, const Header& header) {
  Vault v;
  v.doc().Header = header;
  v.doc().Server = std::string(server);
  v.path_ = path;
  Error err = v.unlock(master);
  if (err) return err;
  err = v.Save();
  if (err) return err;
  return v;
}

}  // namespace vault
