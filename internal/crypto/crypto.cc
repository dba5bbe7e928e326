#include "internal/crypto/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "internal/crypto/argon2.h"
#include "internal/crypto/crypto_internal.h"
#include "internal/crypto/sha1.h"

namespace vault {

static_assert(kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kEd25519PublicSize == crypto_sign_ed25519_PUBLICKEYBYTES);
static_assert(kEd25519SeedSize == crypto_sign_ed25519_SEEDBYTES);
static_assert(kEd25519SecretSize == crypto_sign_ed25519_SECRETKEYBYTES);
static_assert(kEd25519SignatureSize == crypto_sign_ed25519_BYTES);

namespace {

// Only for failures there is no sensible way to go on from: the random
// source, or a caller breaking a contract that a type cannot express. Going
// on would mean weak keys or reading past a buffer.
[[noreturn]] void fatal(const char* what) {
  std::fputs("fatal: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

const unsigned char* bytes(std::string_view s) {
  // Some libraries refuse a null pointer even with length 0; an empty
  // string_view may carry one.
  static const unsigned char kEmpty[1] = {0};
  return s.data() == nullptr ? kEmpty
                             : reinterpret_cast<const unsigned char*>(s.data());
}

// ---- Argon2id ----

bool argon2CanRun(uint32_t time, uint32_t memKiB, uint32_t lanes) {
  return time >= 1 && lanes >= 1 && lanes <= kArgon2MaxLanes &&
         uint64_t{memKiB} >= uint64_t{kArgon2MinMemKiBPerLane} * lanes;
}

// ---- HKDF ----

constexpr size_t kSha256Bytes = crypto_auth_hmacsha256_BYTES;

// HMAC-SHA256 of the concatenated parts under key.
void hmacSha256(unsigned char out[kSha256Bytes], std::string_view key,
                std::initializer_list<std::string_view> parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, bytes(key), key.size());
  for (std::string_view part : parts) {
    crypto_auth_hmacsha256_update(&st, bytes(part), part.size());
  }
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

std::string_view view(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// HKDF-SHA256 into out[0..len), len at most kHkdfMaxLength. An empty salt
// makes the extract step's HMAC key empty, and HMAC pads its key with zeros
// to the block size: the same as RFC 5869's "HashLen zero bytes".
void hkdfSha256(std::string_view salt, std::string_view ikm,
                std::string_view info, unsigned char* out, size_t len) {
  unsigned char prk[kSha256Bytes];
  unsigned char t[kSha256Bytes];
  hmacSha256(prk, salt, {ikm});
  size_t tLen = 0;  // T(0) is empty
  for (unsigned char i = 1; len > 0; ++i) {
    hmacSha256(t, view(prk, sizeof prk), {view(t, tLen), info, view(&i, 1)});
    tLen = sizeof t;
    const size_t n = std::min(len, sizeof t);
    std::memcpy(out, t, n);
    out += n;
    len -= n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(t, sizeof t);
}

// RFC 5869 caps the output at 255 blocks of the hash.
constexpr size_t kHkdfMaxLength = 255 * kSha256Bytes;

}  // namespace

// ---- Random source ----

void InitCrypto() {
  // sodium_init is itself idempotent and thread-safe; the static only saves
  // its lock on later calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("cannot initialise libsodium (no usable random source)");
}

void RandomFill(unsigned char* p, size_t n) {
  InitCrypto();
  // libsodium aborts the process itself if the system source fails.
  randombytes_buf(p, n);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RandomFill(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

uint32_t RandomUniform(uint32_t bound) {
  InitCrypto();
  return randombytes_uniform(bound);
}

// ---- Key derivation ----

Result<SecretBytes> argon2idFull(std::string_view password,
                                 std::string_view salt, std::string_view secret,
                                 std::string_view ad, uint32_t time,
                                 uint32_t memKiB, uint32_t lanes) {
  // Checked here rather than left to the hash so that the message names the
  // values, which usually come from a file or a server.
  if (!argon2CanRun(time, memKiB, lanes)) {
    return Errorf(
        "unusable key-derivation parameters (time %d, memory %d KiB, lanes %d)",
        time, memKiB, lanes);
  }
  constexpr size_t kMaxInput = UINT32_MAX;
  if (password.size() > kMaxInput || salt.size() > kMaxInput ||
      secret.size() > kMaxInput || ad.size() > kMaxInput) {
    return Errorf("argon2id: input longer than 4 GiB");
  }
  if (salt.size() < kMinSaltSize) return Errorf("argon2id: Salt is too short");
  return argon2idHash({password, salt, secret, ad, time, memKiB, lanes},
                      argon2BestIsa(), argon2Threads(lanes));
}

Result<SecretBytes> Argon2id(std::string_view password, std::string_view salt,
                             uint32_t time, uint32_t memKiB, uint32_t lanes) {
  return argon2idFull(password, salt, {}, {}, time, memKiB, lanes);
}

SecretBytes Hkdf(std::string_view secret, std::string_view label) {
  SecretBytes out(kKeySize);
  hkdfSha256({}, secret, label, out.data(), out.size());
  return out;
}

std::string HkdfRaw(std::string_view salt, std::string_view ikm,
                    std::string_view info, size_t length) {
  if (length == 0) return {};
  if (length > kHkdfMaxLength) fatal("HKDF-SHA256: output length over 8160");
  std::string out(length, '\0');
  hkdfSha256(salt, ikm, info, reinterpret_cast<unsigned char*>(out.data()),
             length);
  return out;
}

// ---- HMAC and hashing ----

std::string Hmac(HashAlg alg, std::string_view key, std::string_view message) {
  InitCrypto();
  switch (alg) {
    case HashAlg::kSha1:
      return HmacSha1(key, message);
    case HashAlg::kSha256: {
      crypto_auth_hmacsha256_state st;
      std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
      crypto_auth_hmacsha256_init(&st, bytes(key), key.size());
      crypto_auth_hmacsha256_update(&st, bytes(message), message.size());
      crypto_auth_hmacsha256_final(
          &st, reinterpret_cast<unsigned char*>(mac.data()));
      sodium_memzero(&st, sizeof(st));
      return mac;
    }
    case HashAlg::kSha512: {
      crypto_auth_hmacsha512_state st;
      std::string mac(crypto_auth_hmacsha512_BYTES, '\0');
      crypto_auth_hmacsha512_init(&st, bytes(key), key.size());
      crypto_auth_hmacsha512_update(&st, bytes(message), message.size());
      crypto_auth_hmacsha512_final(
          &st, reinterpret_cast<unsigned char*>(mac.data()));
      sodium_memzero(&st, sizeof(st));
      return mac;
    }
  }
  fatal("Hmac: unknown hash");
}

std::string Sha256(std::string_view data) {
  InitCrypto();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), bytes(data),
                     data.size());
  return out;
}

std::string Blake2b256(std::string_view data) {
  InitCrypto();
  std::string out(32, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     bytes(data), data.size(), nullptr, 0);
  return out;
}

SecretBytes Sha512(std::string_view data) {
  InitCrypto();
  SecretBytes out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(out.data(), bytes(data), data.size());
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  InitCrypto();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Sealing ----

std::string SealNonce(std::string_view key, std::string_view nonce,
                      std::string_view plaintext, std::string_view ad) {
  // A wrong length here is a bug in the caller; going on would read past
  // the key or nonce, so stop in every build, not only with assertions on.
  if (key.size() != kKeySize) fatal("SealNonce: key is not 32 bytes");
  if (nonce.size() != kNonceSize) fatal("SealNonce: nonce is not 24 bytes");
  std::string blob(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(blob.data());
  std::memcpy(p, nonce.data(), kNonceSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      p + kNonceSize, &written, bytes(plaintext), plaintext.size(), bytes(ad),
      ad.size(), nullptr, bytes(nonce), bytes(key));
  return blob;
}

Result<SecretString> OpenSealed(std::string_view key, std::string_view blob,
                                std::string_view ad) {
  if (key.size() != kKeySize) {
    return Errorf("chacha20poly1305: bad key length");
  }
  // Shorter than nonce plus tag cannot verify; the check also keeps the
  // length arithmetic below from wrapping.
  if (blob.size() < kNonceSize + kTagSize) return kDecryptionFailed;
  const unsigned char* nonce = bytes(blob);
  const unsigned char* sealed = nonce + kNonceSize;
  const size_t sealedLen = blob.size() - kNonceSize;
  const size_t plainSize = sealedLen - kTagSize;
  // Never a null buffer, even for an empty plaintext.
  SecretString plain =
      SecretString::WithCapacity(std::max<size_t>(plainSize, 1));
  plain.resize(plainSize);
  unsigned long long plainLen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plainLen, nullptr,
          sealed, sealedLen, bytes(ad), ad.size(), nonce, bytes(key)) != 0) {
    return kDecryptionFailed;
  }
  return plain;
}

// ---- Ed25519 ----

Ed25519KeyPair GenerateEd25519() {
  InitCrypto();
  Ed25519KeyPair kp{std::string(kEd25519PublicSize, '\0'),
                    SecretBytes(kEd25519SecretSize)};
  crypto_sign_ed25519_keypair(
      reinterpret_cast<unsigned char*>(kp.publicKey.data()),
      kp.secretKey.data());
  return kp;
}

Ed25519KeyPair Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) fatal("Ed25519: seed is not 32 bytes");
  InitCrypto();
  Ed25519KeyPair kp{std::string(kEd25519PublicSize, '\0'),
                    SecretBytes(kEd25519SecretSize)};
  crypto_sign_ed25519_seed_keypair(
      reinterpret_cast<unsigned char*>(kp.publicKey.data()),
      kp.secretKey.data(), bytes(seed));
  return kp;
}

std::string Ed25519Sign(std::string_view secretKey, std::string_view message) {
  if (secretKey.size() != kEd25519SecretSize) {
    fatal("Ed25519: secret key is not 64 bytes");
  }
  InitCrypto();
  std::string sig(kEd25519SignatureSize, '\0');
  crypto_sign_ed25519_detached(reinterpret_cast<unsigned char*>(sig.data()),
                               nullptr, bytes(message), message.size(),
                               bytes(secretKey));
  return sig;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != kEd25519PublicSize ||
      signature.size() != kEd25519SignatureSize) {
    return false;
  }
  InitCrypto();
  return crypto_sign_ed25519_verify_detached(bytes(signature), bytes(message),
                                             message.size(),
                                             bytes(publicKey)) == 0;
}

}  // namespace vault
