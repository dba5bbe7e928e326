// SSH key pairs as an entry holds them: Ed25519, ECDSA on P-256 and RSA.
// A public key is its wire blob (RFC 4253 section 6.6, RFC 5656, RFC 8709),
// from which its authorized_keys line and fingerprint follow; the private
// key is kept in the form the ssh-agent protocol and OpenSSH key files give
// it, which holds the public parts as well.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault::ssh {

enum class KeyType { kEd25519, kEcdsaP256, kRsa };

// Keys of any other type or curve (DSA, P-384, security keys, certificates).
inline const Error kUnsupportedKey =
    Error::Sentinel("unsupported SSH key type");

// "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa": the name that starts the
// key's blob and its authorized_keys line.
std::string_view KeyTypeName(KeyType type);

// RSA moduli outside these bounds are refused: OpenSSH refuses smaller ones
// and never makes larger ones.
inline constexpr size_t kMinRsaBits = 1024;
inline constexpr size_t kMaxRsaBits = 16384;

struct PublicKey {
  KeyType Type = KeyType::kEd25519;
  std::string Blob;  // the wire form, which names the type
};

// Reads a public key blob, refusing trailing bytes, other types or curves
// (kUnsupportedKey), an Ed25519 key that is not 32 bytes, an ECDSA point
// that is not an uncompressed 65-byte point, and RSA moduli out of bounds.
Result<PublicKey> ParsePublicKey(std::string_view blob);

// The key's size in bits as ssh-keygen reports it: 256 for Ed25519 and
// P-256, the modulus's for RSA.
size_t KeyBits(const PublicKey& key);

// "SHA256:" and the unpadded Base64 of the blob's SHA-256.
std::string Fingerprint(const PublicKey& key);

// The line ssh-keygen -lf prints for the key, such as
// "256 SHA256:... me@host (ED25519)"; "no comment" stands in for an empty
// comment. Control characters of the comment are shown as '?'.
std::string FingerprintLine(const PublicKey& key, std::string_view comment);

// The key as one authorized_keys (or .pub) line without its line end: the
// type name, the Base64 blob and, unless empty, the comment with control
// characters shown as '?'.
std::string AuthorizedKeysLine(const PublicKey& key, std::string_view comment);

// A key pair. Private holds, in the agent protocol's form, the type name
// followed by the public and the private parts.
struct KeyPair {
  PublicKey Public;
  std::string Comment;
  SecretBytes Private;
};

// A new Ed25519 key pair from the system's random source.
KeyPair GenerateEd25519(std::string comment);

// The key pair of a private key in the agent protocol's form: its parts
// are checked to belong together (the public key is the private key's, an
// RSA modulus the product of its primes), so that a damaged key is refused
// here rather than making signatures no server accepts.
Result<KeyPair> KeyPairFromPrivate(std::string_view privateBlob,
                                   std::string comment);

}  // namespace vault::ssh
