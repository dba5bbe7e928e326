// The parts of a private key in the agent protocol's form, as views into
// the secret bytes that hold it, for the key file reader and the signer.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ssh/key.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {

inline constexpr std::string_view kNistP256 = "nistp256";
inline constexpr size_t kP256PointSize = 65;  // 0x04, then x and y
inline constexpr size_t kP256ScalarSize = 32;

struct privateParts {
  KeyType type = KeyType::kEd25519;
  std::string_view whole;  // the key's bytes, type name included
  // Ed25519: the public key, and the secret key (seed, then public key).
  std::string_view edPublic, edSecret;
  // ECDSA: the public point, and the private scalar's magnitude.
  std::string_view point, scalar;
  // RSA: the magnitudes of the modulus, exponents, CRT coefficient
  // (q^-1 mod p) and primes, in the order the form lists them.
  std::string_view n, e, d, iqmp, p, q;
};

// Reads one private key from the front of r, checking each field's form and
// size (kUnsupportedKey for other types) but not yet that they belong
// together. The views point into r's input.
Result<privateParts> readPrivateKey(wireReader& r);

// The public key blob of a private key read by readPrivateKey.
std::string publicBlobOf(const privateParts& key);

// Whether the parts belong together; an error naming the fault if not.
Error checkPrivateKey(const privateParts& key);

}  // namespace vault::ssh
