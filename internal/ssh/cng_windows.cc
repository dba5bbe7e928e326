// What openssl.cc gives elsewhere, on Windows, whose build has no OpenSSL:
// AES from the system's own CNG (bcrypt.dll), so that OpenSSH key files
// protected with a passphrase open; ECDSA, RSA and PEM key files are not
// available, and say so. The only file of the folder that uses CNG.
#include <windows.h>
// Needs windows.h before it.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/ssh/openssl_internal.h"

namespace vault::ssh {
namespace {

// A caller broke its contract (a size asserted in the header): nothing
// sensible can follow.
[[noreturn]] void fatal(const char* what) {
  std::fputs("fatal: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

Error unavailable(std::string_view what) {
  return Errorf("%w: %s are not available on Windows", kUnsupportedKey, what);
}

Error failed(std::string_view what, NTSTATUS status) {
  return Errorf("%s: CNG status %d", what,
                static_cast<int64_t>(static_cast<uint32_t>(status)));
}

// An AES-256 key in one chaining mode, closed when the object dies.
class aesKey {
 public:
  static Result<aesKey> Make(const SecretBytes& key, const wchar_t* mode,
                             size_t modeBytes) {
    aesKey k;
    NTSTATUS s = ::BCryptOpenAlgorithmProvider(&k.alg_, BCRYPT_AES_ALGORITHM,
                                               nullptr, 0);
    if (!BCRYPT_SUCCESS(s)) return failed("aes", s);
    s = ::BCryptSetProperty(
        k.alg_, BCRYPT_CHAINING_MODE,
        reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)),
        static_cast<ULONG>(modeBytes), 0);
    if (!BCRYPT_SUCCESS(s)) return failed("aes mode", s);
    s = ::BCryptGenerateSymmetricKey(k.alg_, &k.key_, nullptr, 0,
                                     const_cast<PUCHAR>(key.data()),
                                     static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(s)) return failed("aes key", s);
    return k;
  }
  aesKey(aesKey&& o) noexcept : alg_(o.alg_), key_(o.key_) {
    o.alg_ = nullptr;
    o.key_ = nullptr;
  }
  aesKey& operator=(aesKey&&) = delete;
  ~aesKey() {
    if (key_ != nullptr) ::BCryptDestroyKey(key_);
    if (alg_ != nullptr) ::BCryptCloseAlgorithmProvider(alg_, 0);
  }
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  aesKey() = default;
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// The 16-byte big-endian counter block, moved on by one.
void increment(unsigned char* counter) {
  for (int i = 15; i >= 0; --i) {
    if (++counter[i] != 0) return;
  }
}

}  // namespace

// CTR is AES over successive counter blocks (ECB), XORed in.
Result<SecretBytes> aes256Ctr(const SecretBytes& key, std::string_view iv,
                              std::string_view in) {
  if (key.size() != 32 || iv.size() != 16) fatal("aes256-ctr: key or iv size");
  Result<aesKey> k =
      aesKey::Make(key, BCRYPT_CHAIN_MODE_ECB, sizeof(BCRYPT_CHAIN_MODE_ECB));
  if (!k.ok()) return k.error();
  const size_t blocks = (in.size() + 15) / 16;
  SecretBytes stream(blocks * 16);
  unsigned char counter[16];
  std::copy(iv.begin(), iv.end(), counter);
  for (size_t b = 0; b < blocks; ++b) {
    std::copy_n(counter, 16, stream.data() + 16 * b);
    increment(counter);
  }
  ULONG done = 0;
  const NTSTATUS s = ::BCryptEncrypt(
      k->get(), stream.data(), static_cast<ULONG>(stream.size()), nullptr,
      nullptr, 0, stream.data(), static_cast<ULONG>(stream.size()), &done, 0);
  if (!BCRYPT_SUCCESS(s)) return failed("aes256-ctr", s);
  SecretBytes out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    out.data()[i] = static_cast<unsigned char>(in[i]) ^ stream.data()[i];
  }
  return out;
}

Result<SecretBytes> aes256GcmOpen(const SecretBytes& key, std::string_view iv,
                                  std::string_view ciphertext,
                                  std::string_view tag) {
  if (key.size() != 32 || iv.size() != 12 || tag.size() != 16) {
    fatal("aes256-gcm: key, iv or tag size");
  }
  Result<aesKey> k =
      aesKey::Make(key, BCRYPT_CHAIN_MODE_GCM, sizeof(BCRYPT_CHAIN_MODE_GCM));
  if (!k.ok()) return k.error();
  std::string nonce(iv), mac(tag);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = reinterpret_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = reinterpret_cast<PUCHAR>(mac.data());
  info.cbTag = static_cast<ULONG>(mac.size());
  std::string in(ciphertext);
  SecretBytes out(in.size());
  ULONG done = 0;
  const NTSTATUS s =
      ::BCryptDecrypt(k->get(), reinterpret_cast<PUCHAR>(in.data()),
                      static_cast<ULONG>(in.size()), &info, nullptr, 0,
                      out.data(), static_cast<ULONG>(out.size()), &done, 0);
  // STATUS_AUTH_TAG_MISMATCH: the one error for a wrong passphrase.
  if (s == static_cast<NTSTATUS>(0xC000A002L)) return kWrongPassphrase;
  if (!BCRYPT_SUCCESS(s)) return failed("aes256-gcm", s);
  return out;
}

Error checkEcdsaP256(std::string_view, std::string_view) {
  return unavailable("ECDSA keys");
}

Result<ecdsaSignature> ecdsaP256Sign(std::string_view, std::string_view,
                                     std::string_view) {
  return unavailable("ECDSA keys");
}

Error checkRsa(const rsaParts&) { return unavailable("RSA keys"); }

Result<std::string> rsaSign(const rsaParts&, RsaHash, std::string_view) {
  return unavailable("RSA keys");
}

Result<SecretBytes> readPemPrivateKey(std::string_view,
                                      const PassphraseSource&) {
  return unavailable("PEM key files");
}

}  // namespace vault::ssh
