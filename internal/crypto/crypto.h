// The thin layer over the crypto library: key derivation (Argon2id, HKDF),
// sealing (XChaCha20-Poly1305), HMAC, hashes, Ed25519 signatures, random
// bytes and entry ids. crypto.cc and argon2.cc (Argon2id on libsodium's
// BLAKE2b) are the only files that use libsodium beyond wiping and locking
// memory (secret.cc). SHA-1, which libsodium lacks, is written out in sha1.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSaltSize = 16;

// Fixed HKDF and associated-data labels. Every vault and account depends on
// these bytes: never change them.
inline constexpr std::string_view kEncKeyLabel = "ks-enc-v1";
inline constexpr std::string_view kAuthKeyLabel = "ks-auth-v1";
inline constexpr std::string_view kVaultKeyLabel = "ks1|vaultkey";
inline constexpr std::string_view kVersionLabelPrefix = "ks1";

// Argon2id refuses shorter salts, as the reference implementation does.
inline constexpr size_t kMinSaltSize = 8;

// The one error every failed unsealing reports, so that a wrong master
// password and damaged data cannot be told apart.
inline const Error kDecryptionFailed = Error::Sentinel(
    "decryption failed (wrong master password or corrupt data)");

// Initialises libsodium; a failure ends the process. Safe to call often.
void InitCrypto();

// Fills n bytes from the system's CSPRNG. A failure of the random source
// ends the process (there is nothing sensible to continue with).
std::string RandomBytes(size_t n);
void RandomFill(unsigned char* p, size_t n);
// A uniform integer in [0, bound).
uint32_t RandomUniform(uint32_t bound);

// Argon2id (RFC 9106, version 0x13) with `lanes` lanes, no secret and no
// associated data, 32 bytes out. Refuses parameters Argon2id cannot run
// (time 0, lanes 0, memory below 8 KiB per lane) with an error.
Result<SecretBytes> Argon2id(std::string_view password, std::string_view salt,
                             uint32_t time, uint32_t memKiB, uint32_t lanes);

// HKDF-SHA256 (RFC 5869) with an empty salt, info = label, 32 bytes out.
SecretBytes Hkdf(std::string_view secret, std::string_view label);
// General form for known-answer tests.
std::string HkdfRaw(std::string_view salt, std::string_view ikm,
                    std::string_view info, size_t length);

// The hash functions an HMAC may use.
enum class HashAlg { kSha1, kSha256, kSha512 };
// HMAC (RFC 2104) of message under key of any length: 20, 32 or 64 bytes.
std::string Hmac(HashAlg alg, std::string_view key, std::string_view message);

// SHA-256 of data: 32 bytes.
std::string Sha256(std::string_view data);
// SHA-512 of data: 64 bytes, held as a secret because its callers hash
// passphrases and what is derived from them.
SecretBytes Sha512(std::string_view data);

// BLAKE2b (RFC 7693) of data with no key: 32 bytes.
std::string Blake2b256(std::string_view data);

// Whether a and b hold the same bytes, in time that depends only on their
// lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// XChaCha20-Poly1305 (IETF): returns nonce || ciphertext || tag.
// The key must be 32 bytes (asserted).
std::string SealNonce(std::string_view key, std::string_view nonce,
                      std::string_view plaintext, std::string_view ad);
// Opens a blob made by SealNonce: the plaintext, a secret. A key that is
// not 32 bytes gives a key-length error; any other failure gives
// kDecryptionFailed.
Result<SecretString> OpenSealed(std::string_view key, std::string_view blob,
                                std::string_view ad);

// Ed25519 (RFC 8032), for the SSH keys an entry may hold. The secret key is
// kept as libsodium and OpenSSH key files both keep it: the 32-byte seed,
// then the 32-byte public key.
inline constexpr size_t kEd25519PublicSize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519SecretSize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;
struct Ed25519KeyPair {
  std::string publicKey;  // 32 bytes
  SecretBytes secretKey;  // seed || public key
};
// A new key pair from the system's CSPRNG.
Ed25519KeyPair GenerateEd25519();
// The key pair of a 32-byte seed (asserted), to check that a key read from
// a file holds a public key that belongs to its seed.
Ed25519KeyPair Ed25519FromSeed(std::string_view seed);
// The 64-byte signature of message under a 64-byte secret key (asserted);
// secretKey is a view of memory its owner keeps secret.
std::string Ed25519Sign(std::string_view secretKey, std::string_view message);
// Whether signature is a valid signature of message under publicKey; false
// for keys or signatures of the wrong length.
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace vault
