#include "internal/ssh/key.h"

#include <utility>

#include "internal/base/encoding.h"
#include "internal/crypto/crypto.h"
#include "internal/ssh/key_internal.h"
#include "internal/ssh/openssl_internal.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {
namespace {

constexpr std::string_view kEd25519Name = "ssh-ed25519";
constexpr std::string_view kEcdsaName = "ecdsa-sha2-nistp256";
constexpr std::string_view kRsaName = "ssh-rsa";

Result<KeyType> typeOf(std::string_view name) {
  if (name == kEd25519Name) return KeyType::kEd25519;
  if (name == kEcdsaName) return KeyType::kEcdsaP256;
  if (name == kRsaName) return KeyType::kRsa;
  return Errorf("%w %q", kUnsupportedKey, name);
}

Error malformed(std::string_view what) {
  return Errorf("malformed SSH %s", what);
}

bool isP256Point(std::string_view point) {
  return point.size() == kP256PointSize && point[0] == '\x04';
}

Error checkRsaSize(std::string_view n) {
  const size_t bits = bitLength(n);
  if (bits < kMinRsaBits || bits > kMaxRsaBits) {
    return Errorf("RSA key of %d bits (%d to %d are accepted)", bits,
                  kMinRsaBits, kMaxRsaBits);
  }
  return Error();
}

// Comments come from files and other programs: a line end in one would
// split the line it is printed in.
std::string printable(std::string_view comment) {
  std::string out(comment);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// The parts every reader of a private key checks before the key's own.
Error readEd25519(wireReader& r, privateParts& k) {
  auto pub = r.string();
  auto secret = r.string();
  if (!pub || !secret || pub->size() != kEd25519PublicSize ||
      secret->size() != kEd25519SecretSize) {
    return malformed("Ed25519 private key");
  }
  k.edPublic = *pub;
  k.edSecret = *secret;
  return Error();
}

Error readEcdsa(wireReader& r, privateParts& k) {
  auto curve = r.string();
  if (!curve) return malformed("ECDSA private key");
  if (*curve != kNistP256)
    return Errorf("%w: curve %q", kUnsupportedKey, *curve);
  auto point = r.string();
  auto scalar = r.positiveMpint();
  if (!point || !scalar || !isP256Point(*point) ||
      scalar->size() > kP256ScalarSize) {
    return malformed("ECDSA private key");
  }
  k.point = *point;
  k.scalar = *scalar;
  return Error();
}

Error readRsa(wireReader& r, privateParts& k) {
  std::string_view* fields[] = {&k.n, &k.e, &k.d, &k.iqmp, &k.p, &k.q};
  for (std::string_view* f : fields) {
    auto v = r.positiveMpint();
    if (!v) return malformed("RSA private key");
    *f = *v;
  }
  // No part of a key is longer than its modulus; bounding them keeps the
  // arithmetic of the checks small whatever a file says.
  for (std::string_view* f : fields) {
    if (f->size() > k.n.size()) return malformed("RSA private key");
  }
  return checkRsaSize(k.n);
}

}  // namespace

std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kEd25519:
      return kEd25519Name;
    case KeyType::kEcdsaP256:
      return kEcdsaName;
    case KeyType::kRsa:
      return kRsaName;
  }
  return {};
}

Result<PublicKey> ParsePublicKey(std::string_view blob) {
  wireReader r(blob);
  auto name = r.string();
  if (!name) return malformed("public key");
  Result<KeyType> type = typeOf(*name);
  if (!type.ok()) return type.error();
  bool ok = false;
  switch (*type) {
    case KeyType::kEd25519: {
      auto key = r.string();
      ok = key && key->size() == kEd25519PublicSize;
      break;
    }
    case KeyType::kEcdsaP256: {
      auto curve = r.string();
      if (curve && *curve != kNistP256) {
        return Errorf("%w: curve %q", kUnsupportedKey, *curve);
      }
      auto point = r.string();
      ok = curve && point && isP256Point(*point);
      break;
    }
    case KeyType::kRsa: {
      auto e = r.positiveMpint();
      auto n = r.positiveMpint();
      ok = e && n;
      if (ok) {
        Error err = checkRsaSize(*n);
        if (err) return err;
      }
      break;
    }
  }
  if (!ok || !r.empty()) return malformed("public key");
  return PublicKey{*type, std::string(blob)};
}

size_t KeyBits(const PublicKey& key) {
  if (key.Type != KeyType::kRsa) return 256;
  wireReader r(key.Blob);
  auto name = r.string();
  auto e = r.positiveMpint();
  auto n = r.positiveMpint();
  return name && e && n ? bitLength(*n) : 0;
}

std::string Fingerprint(const PublicKey& key) {
  std::string b64 = Base64Encode(Sha256(key.Blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string FingerprintLine(const PublicKey& key, std::string_view comment) {
  const char* label = key.Type == KeyType::kEd25519     ? "ED25519"
                      : key.Type == KeyType::kEcdsaP256 ? "ECDSA"
                                                        : "RSA";
  return Sprintf(
      "%d %s %s (%s)", KeyBits(key), Fingerprint(key),
      comment.empty() ? std::string("no comment") : printable(comment), label);
}

std::string AuthorizedKeysLine(const PublicKey& key, std::string_view comment) {
  std::string line(KeyTypeName(key.Type));
  line += ' ';
  AppendBase64(line, key.Blob);
  if (!comment.empty()) {
    line += ' ';
    line += printable(comment);
  }
  return line;
}

KeyPair GenerateEd25519(std::string comment) {
  const Ed25519KeyPair kp = vault::GenerateEd25519();
  SecretBytes priv = writeSecretWire([&](wireWriter& w) {
    w.string(kEd25519Name);
    w.string(kp.publicKey);
    w.string(kp.secretKey.Reveal());
  });
  std::string blob = writeWire([&](wireWriter& w) {
    w.string(kEd25519Name);
    w.string(kp.publicKey);
  });
  return KeyPair{PublicKey{KeyType::kEd25519, std::move(blob)},
                 std::move(comment), std::move(priv)};
}

Result<KeyPair> KeyPairFromPrivate(std::string_view privateBlob,
                                   std::string comment) {
  wireReader r(privateBlob);
  Result<privateParts> parts = readPrivateKey(r);
  if (!parts.ok()) return parts.error();
  if (!r.empty()) return malformed("private key");
  Error err = checkPrivateKey(*parts);
  if (err) return err;
  return KeyPair{PublicKey{parts->type, publicBlobOf(*parts)},
                 std::move(comment), SecretBytes(privateBlob)};
}

// ---- key_internal.h ----

Result<privateParts> readPrivateKey(wireReader& r) {
  const std::string_view start = r.rest();
  auto name = r.string();
  if (!name) return malformed("private key");
  Result<KeyType> type = typeOf(*name);
  if (!type.ok()) return type.error();
  privateParts k;
  k.type = *type;
  Error err = k.type == KeyType::kEd25519     ? readEd25519(r, k)
              : k.type == KeyType::kEcdsaP256 ? readEcdsa(r, k)
                                              : readRsa(r, k);
  if (err) return err;
  k.whole = start.substr(0, start.size() - r.rest().size());
  return k;
}

std::string publicBlobOf(const privateParts& k) {
  return writeWire([&](wireWriter& w) {
    w.string(KeyTypeName(k.type));
    switch (k.type) {
      case KeyType::kEd25519:
        w.string(k.edPublic);
        break;
      case KeyType::kEcdsaP256:
        w.string(kNistP256);
        w.string(k.point);
        break;
      case KeyType::kRsa:
        w.mpint(k.e);
        w.mpint(k.n);
        break;
    }
  });
}

Error checkPrivateKey(const privateParts& k) {
  switch (k.type) {
    case KeyType::kEd25519: {
      const Ed25519KeyPair derived =
          Ed25519FromSeed(k.edSecret.substr(0, kEd25519SeedSize));
      // The secret key carries the public key a second time; both copies
      // must be the seed's.
      if (!ConstantTimeEqual(derived.secretKey.Reveal(), k.edSecret) ||
          derived.publicKey != k.edPublic) {
        return Errorf("Ed25519 key: public key does not match private key");
      }
      return Error();
    }
    case KeyType::kEcdsaP256:
      return checkEcdsaP256(k.point, k.scalar);
    case KeyType::kRsa:
      return checkRsa({k.n, k.e, k.d, k.iqmp, k.p, k.q});
  }
  return Error();
}

}  // namespace vault::ssh
