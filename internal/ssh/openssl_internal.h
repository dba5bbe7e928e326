// What the SSH keys need from OpenSSL: AES for key files, ECDSA on P-256
// and RSA, and PEM/PKCS#8 key files. openssl.cc is the only file of the
// folder that uses OpenSSL; on Windows, which has none, cng_windows.cc
// gives AES from the system and says the rest is not available. Every
// number goes in and out as a big-endian magnitude; no OpenSSL type
// crosses this surface.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/ssh/key_file.h"

namespace vault::ssh {

// AES-256-CTR with a 32-byte key and 16-byte initial counter (asserted):
// decryption and encryption are the same.
Result<SecretBytes> aes256Ctr(const SecretBytes& key, std::string_view iv,
                              std::string_view in);
// AES-256-GCM decryption with no associated data, a 32-byte key, 12-byte
// IV and 16-byte tag (asserted). A tag that does not verify gives
// kWrongPassphrase.
Result<SecretBytes> aes256GcmOpen(const SecretBytes& key, std::string_view iv,
                                  std::string_view ciphertext,
                                  std::string_view tag);

// Whether point (65 bytes, uncompressed) is scalar times the generator of
// P-256, with the scalar in [1, n-1].
Error checkEcdsaP256(std::string_view point, std::string_view scalar);
// An ECDSA signature of SHA-256(data) with the key: r and s as magnitudes.
struct ecdsaSignature {
  std::string r, s;
};
Result<ecdsaSignature> ecdsaP256Sign(std::string_view point,
                                     std::string_view scalar,
                                     std::string_view data);

struct rsaParts {
  std::string_view n, e, d, iqmp, p, q;
};
// Whether n = pq, d inverts e modulo p-1 and q-1, e is odd and above 1,
// and iqmp inverts q modulo p. Cheap: no primality tests.
Error checkRsa(const rsaParts& key);
enum class RsaHash { kSha1, kSha256, kSha512 };
// The PKCS#1 v1.5 signature of data's digest, as long as the modulus.
Result<std::string> rsaSign(const rsaParts& key, RsaHash hash,
                            std::string_view data);

// The private key of a PEM file (PKCS#1 "RSA PRIVATE KEY", SEC1 "EC
// PRIVATE KEY", PKCS#8 "PRIVATE KEY" or "ENCRYPTED PRIVATE KEY") in the
// agent protocol's form. ask is called when the file is encrypted;
// kWrongPassphrase when the passphrase does not open it, kUnsupportedKey
// for other kinds of key.
Result<SecretBytes> readPemPrivateKey(std::string_view text,
                                      const PassphraseSource& ask);

}  // namespace vault::ssh
