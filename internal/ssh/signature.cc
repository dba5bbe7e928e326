/*
 * Turns an encoded private key and a message into an SSH signature. Sign decodes the key and picks
 * a signer by its type, and signatureOf frames the algorithm name and the raw signature as two
 * length-prefixed strings. The flags reach the RSA path alone. An error from decoding, RSA or
 * ECDSA is passed up before any framing.
 */
#include "internal/ssh/signature.h"

#include "internal/crypto/crypto.h"
#include "internal/ssh/key_internal.h"
#include "internal/ssh/openssl_internal.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {
namespace {

std::string signatureOf(std::string_view algorithm, std::string_view blob) {
  return writeWire([&](wireWriter& w) {
    w.string(algorithm);
    w.string(blob);
  });
}

Result<std::string> signRsa(const privateParts& k, std::string_view data,
                            uint32_t flags) {
  RsaHash hash = RsaHash::kSha1;
  std::string_view name = "ssh-rsa";
  // The hash and the name change together, because the verifier picks its hash from the name.
  if (flags & kRsaSha2_256) {
    hash = RsaHash::kSha256;
    name = "rsa-sha2-256";
  } else if (flags & kRsaSha2_512) {
    hash = RsaHash::kSha512;
    name = "rsa-sha2-512";
  }
  Result<std::string> sig =
      rsaSign({k.n, k.e, k.d, k.iqmp, k.p, k.q}, hash, data);
  if (!sig.ok()) return sig.error();
  return signatureOf(name, *sig);
}

Result<std::string> signEcdsa(const privateParts& k, std::string_view data) {
  Result<ecdsaSignature> sig = ecdsaP256Sign(k.point, k.scalar, data);
  if (!sig.ok()) return sig.error();
  // The ECDSA blob is a wire encoding of its own: two mpints, r then s, nested inside the outer
  // string.
  return signatureOf(KeyTypeName(KeyType::kEcdsaP256),
                     writeWire([&](wireWriter& w) {
                       w.mpint(sig->r);
                       w.mpint(sig->s);
                     }));
}

}  // namespace

Result<std::string> Sign(std::string_view privateKey, std::string_view data,
                         uint32_t flags) {
  wireReader r(privateKey);
  Result<privateParts> key = readPrivateKey(r);
  if (!key.ok()) return key.error();
  // A key that decodes but has bytes after it is refused too.
  if (!r.empty()) return Errorf("malformed SSH private key");
  switch (key->type) {
    case KeyType::kEd25519:
      return signatureOf(KeyTypeName(KeyType::kEd25519),
                         Ed25519Sign(key->edSecret, data));
    case KeyType::kEcdsaP256:
      return signEcdsa(*key, data);
    case KeyType::kRsa:
      return signRsa(*key, data, flags);
  }
  return Errorf("malformed SSH private key");
}

}  // namespace vault::ssh
