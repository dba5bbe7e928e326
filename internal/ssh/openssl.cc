#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/ssh/key_internal.h"
#include "internal/ssh/openssl_internal.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {
namespace {

// Owners for OpenSSL's objects. Private numbers are freed with their
// clearing forms, which wipe them; made as "secure" numbers, they also go
// into the part of a parameter list that OSSL_PARAM_free wipes.
struct bnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct bnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct groupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct pointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct bldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct paramFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ecdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct x509SigFree {
  void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};
struct pbe2Free {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct pbkdf2Free {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
using bn = std::unique_ptr<BIGNUM, bnFree>;
using bnCtx = std::unique_ptr<BN_CTX, bnCtxFree>;
using pkey = std::unique_ptr<EVP_PKEY, pkeyFree>;

const unsigned char* bytes(std::string_view s) {
  static const unsigned char kEmpty[1] = {0};
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL keeps a queue of error records per thread; none of its texts
// reach our messages, so each failure empties the queue.
Error failed(std::string_view what) {
  ERR_clear_error();
  return Errorf("%s failed", what);
}

// Every input here is bounded far below this, by the key file and agent
// message limits; the check keeps the casts to int honest.
int intLength(std::string_view s) {
  if (s.size() > INT_MAX / 2) Fatal("ssh: input too long for OpenSSL");
  return static_cast<int>(s.size());
}

// A number from a magnitude, treated as private (most are): wiped when
// freed and used in constant-time arithmetic.
bn number(std::string_view magnitude) {
  bn b(BN_secure_new());
  if (!b ||
      BN_bin2bn(bytes(magnitude), intLength(magnitude), b.get()) == nullptr) {
    return bn();
  }
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

// A private number to compute into, or a copy of one.
bn secretNumber(const BIGNUM* from = nullptr) {
  bn b(BN_secure_new());
  if (!b || (from != nullptr && BN_copy(b.get(), from) == nullptr)) return bn();
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

// A number's magnitude, no longer than it needs; secret, as it is mostly a
// private part.
SecretBytes magnitudeOf(const BIGNUM* b) {
  SecretBytes out(static_cast<size_t>(BN_num_bytes(b)));
  if (!out.empty()) BN_bn2bin(b, out.data());
  return out;
}

// ---- AES ----

Result<SecretBytes> aesRun(const EVP_CIPHER* cipher, const SecretBytes& key,
                           std::string_view iv, std::string_view in,
                           std::optional<std::string_view> tag) {
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed("aes: context");
  const bool gcm = tag.has_value();
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr,
                        gcm ? 0 : 1) != 1 ||
      (gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                  static_cast<int>(iv.size()), nullptr) != 1) ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(iv),
                        -1) != 1) {
    return failed("aes: set-up");
  }
  SecretBytes out(in.size());
  int n = 0;
  // With GCM, an update without an output buffer would take the input as
  // associated data: there is nothing to do for an empty input anyway.
  if (!in.empty() && (EVP_CipherUpdate(ctx.get(), out.data(), &n, bytes(in),
                                       intLength(in)) != 1 ||
                      static_cast<size_t>(n) != in.size())) {
    return failed("aes");
  }
  if (gcm && EVP_CIPHER_CTX_ctrl(
                 ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag->size()),
                 const_cast<unsigned char*>(bytes(*tag))) != 1) {
    return failed("aes-gcm: tag");
  }
  unsigned char last[EVP_MAX_BLOCK_LENGTH];
  if (EVP_CipherFinal_ex(ctx.get(), last, &n) != 1) {
    ERR_clear_error();
    if (gcm) return kWrongPassphrase;
    return failed("aes");
  }
  return out;
}

// ---- ECDSA ----

std::unique_ptr<EC_GROUP, groupFree> p256() {
  return std::unique_ptr<EC_GROUP, groupFree>(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// The uncompressed public point of a private scalar, or nullopt when the
// scalar is not in [1, n-1].
Result<std::optional<std::string>> p256PointOf(const BIGNUM* scalar) {
  auto group = p256();
  bnCtx ctx(BN_CTX_new());
  if (!group || !ctx) return failed("ecdsa: set-up");
  if (BN_is_zero(scalar) ||
      BN_cmp(scalar, EC_GROUP_get0_order(group.get())) >= 0) {
    return std::optional<std::string>();
  }
  std::unique_ptr<EC_POINT, pointFree> pt(EC_POINT_new(group.get()));
  std::string out(kP256PointSize, '\0');
  if (!pt ||
      EC_POINT_mul(group.get(), pt.get(), scalar, nullptr, nullptr,
                   ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()),
                         out.size(), ctx.get()) != kP256PointSize) {
    return failed("ecdsa: public point");
  }
  return std::optional<std::string>(std::move(out));
}

Result<pkey> p256Key(std::string_view point, std::string_view scalar) {
  bn d = number(scalar);
  std::unique_ptr<OSSL_PARAM_BLD, bldFree> bld(OSSL_PARAM_BLD_new());
  if (!d || !bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                      SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                       point.data(), point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) !=
          1) {
    return failed("ecdsa: key");
  }
  std::unique_ptr<OSSL_PARAM, paramFree> params(
      OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return failed("ecdsa: key");
  }
  return pkey(key);
}

// ---- RSA ----

struct rsaNumbers {
  bn n, e, d, iqmp, p, q;
};

Result<rsaNumbers> rsaNumbersOf(const rsaParts& k) {
  rsaNumbers r{number(k.n),    number(k.e), number(k.d),
               number(k.iqmp), number(k.p), number(k.q)};
  if (!r.n || !r.e || !r.d || !r.iqmp || !r.p || !r.q) {
    return failed("rsa: numbers");
  }
  return r;
}

// d mod (prime - 1), the CRT exponent OpenSSL wants beside each prime.
bn crtExponent(const BIGNUM* d, const BIGNUM* prime, BN_CTX* ctx) {
  bn pm1 = secretNumber(prime);
  bn out = secretNumber();
  if (!pm1 || !out || BN_sub_word(pm1.get(), 1) != 1 ||
      BN_mod(out.get(), d, pm1.get(), ctx) != 1) {
    return bn();
  }
  return out;
}

Result<pkey> rsaKey(const rsaParts& parts) {
  Result<rsaNumbers> k = rsaNumbersOf(parts);
  if (!k.ok()) return k.error();
  bnCtx ctx(BN_CTX_new());
  if (!ctx) return failed("rsa: key");
  bn dmp1 = crtExponent(k->d.get(), k->p.get(), ctx.get());
  bn dmq1 = crtExponent(k->d.get(), k->q.get(), ctx.get());
  std::unique_ptr<OSSL_PARAM_BLD, bldFree> bld(OSSL_PARAM_BLD_new());
  const std::pair<const char*, const BIGNUM*> fields[] = {
      {OSSL_PKEY_PARAM_RSA_N, k->n.get()},
      {OSSL_PKEY_PARAM_RSA_E, k->e.get()},
      {OSSL_PKEY_PARAM_RSA_D, k->d.get()},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, k->p.get()},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, k->q.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k->iqmp.get()},
  };
  if (!dmp1 || !dmq1 || !bld) return failed("rsa: key");
  for (const auto& [name, value] : fields) {
    if (OSSL_PARAM_BLD_push_BN(bld.get(), name, value) != 1) {
      return failed("rsa: key");
    }
  }
  std::unique_ptr<OSSL_PARAM, paramFree> params(
      OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> pctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) !=
          1) {
    return failed("rsa: key");
  }
  return pkey(key);
}

// data's signature with key and digest md, in OpenSSL's encoding.
Result<std::string> digestSign(EVP_PKEY* key, const EVP_MD* md,
                               std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, bytes(data), data.size()) != 1) {
    return failed("sign");
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()),
                     &n, bytes(data), data.size()) != 1) {
    return failed("sign");
  }
  sig.resize(n);
  return sig;
}

// ---- PEM ----

// The state of OpenSSL's passphrase callback: asks once, and keeps the
// answer for the decoders OpenSSL may try one after another.
struct passphraseAsk {
  const PassphraseSource* ask;
  std::optional<SecretBytes> given;
  Error err;
};

int passphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  auto* st = static_cast<passphraseAsk*>(u);
  if (st->err) return -1;
  if (!st->given) {
    Result<SecretBytes> pw = (*st->ask)();
    if (!pw.ok()) {
      st->err = pw.error();
      return -1;
    }
    st->given = std::move(*pw);
  }
  const std::string_view pw = st->given->Reveal();
  if (size < 0 || pw.size() > static_cast<size_t>(size)) return -1;
  if (!pw.empty()) std::memcpy(buf, pw.data(), pw.size());
  return static_cast<int>(pw.size());
}

// PKCS#8 files name their own PBKDF2 iteration count; one that would keep
// the import busy for minutes is refused before asking for the passphrase.
constexpr long kMaxPbkdf2Iterations = 10'000'000;

// For an encrypted PKCS#8 file: an error unless its encryption is PBES2
// with PBKDF2 of a bounded count, which is what OpenSSL and ssh-keygen
// write.
Error checkPkcs8Encryption(std::string_view text) {
  std::unique_ptr<BIO, bioFree> bio(
      BIO_new_mem_buf(text.data(), intLength(text)));
  if (!bio) return failed("pem: buffer");
  std::unique_ptr<X509_SIG, x509SigFree> sig(
      PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr));
  if (!sig) return failed("pem: reading the encrypted key");
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig.get(), &alg, nullptr);
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2 || alg->parameter == nullptr) {
    ERR_clear_error();
    return Errorf("%w: key file encryption other than PBES2", kUnsupportedKey);
  }
  std::unique_ptr<PBE2PARAM, pbe2Free> pbe2(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
  if (!pbe2 || pbe2->keyfunc == nullptr ||
      OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2 ||
      pbe2->keyfunc->parameter == nullptr) {
    ERR_clear_error();
    return Errorf("%w: key file derivation other than PBKDF2", kUnsupportedKey);
  }
  std::unique_ptr<PBKDF2PARAM, pbkdf2Free> kdf(
      static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(
          ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
  if (!kdf) return failed("pem: reading the key derivation");
  const long iterations = ASN1_INTEGER_get(kdf->iter);
  if (iterations < 1 || iterations > kMaxPbkdf2Iterations) {
    ERR_clear_error();
    return Errorf(
        "key file asks for %d PBKDF2 iterations (1 to %d are "
        "accepted)",
        static_cast<int64_t>(iterations),
        static_cast<int64_t>(kMaxPbkdf2Iterations));
  }
  return Error();
}

Result<SecretBytes> bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return failed("pem: key");
  bn b(raw);
  return magnitudeOf(b.get());
}

Result<SecretBytes> rsaFromPem(const EVP_PKEY* key) {
  BIGNUM* third = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1) {
    BN_clear_free(third);
    return Errorf("%w: RSA with more than two primes", kUnsupportedKey);
  }
  ERR_clear_error();
  const char* names[] = {
      OSSL_PKEY_PARAM_RSA_N,       OSSL_PKEY_PARAM_RSA_E,
      OSSL_PKEY_PARAM_RSA_D,       OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
      OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
  SecretBytes parts[6];
  for (size_t i = 0; i < 6; ++i) {
    Result<SecretBytes> p = bnParam(key, names[i]);
    if (!p.ok()) return p.error();
    parts[i] = std::move(*p);
  }
  return writeSecretWire([&](wireWriter& w) {
    w.string(KeyTypeName(KeyType::kRsa));
    for (const SecretBytes& p : parts) w.mpint(p.Reveal());
  });
}

Result<SecretBytes> ecdsaFromPem(const EVP_PKEY* key) {
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                     sizeof(group), &len) != 1) {
    return failed("pem: curve");
  }
  if (std::string_view(group, len) != SN_X9_62_prime256v1) {
    return Errorf("%w: curve %q", kUnsupportedKey,
                  std::string_view(group, len));
  }
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return failed("pem: key");
  }
  bn d(raw);
  // The point is computed rather than read: a SEC1 file may leave it out,
  // or hold it compressed.
  Result<std::optional<std::string>> point = p256PointOf(d.get());
  if (!point.ok()) return point.error();
  if (!*point) return Errorf("ECDSA key: private scalar out of range");
  const SecretBytes scalar = magnitudeOf(d.get());
  return writeSecretWire([&](wireWriter& w) {
    w.string(KeyTypeName(KeyType::kEcdsaP256));
    w.string(kNistP256);
    w.string(**point);
    w.mpint(scalar.Reveal());
  });
}

Result<SecretBytes> ed25519FromPem(const EVP_PKEY* key) {
  SecretBytes seed(kEd25519SeedSize);
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key, seed.data(), &len) != 1 ||
      len != seed.size()) {
    return failed("pem: key");
  }
  const Ed25519KeyPair kp = Ed25519FromSeed(seed.Reveal());
  return writeSecretWire([&](wireWriter& w) {
    w.string(KeyTypeName(KeyType::kEd25519));
    w.string(kp.publicKey);
    w.string(kp.secretKey.Reveal());
  });
}

}  // namespace

Result<SecretBytes> aes256Ctr(const SecretBytes& key, std::string_view iv,
                              std::string_view in) {
  if (key.size() != 32 || iv.size() != 16) Fatal("aes256-ctr: key or iv size");
  return aesRun(EVP_aes_256_ctr(), key, iv, in, std::nullopt);
}

Result<SecretBytes> aes256GcmOpen(const SecretBytes& key, std::string_view iv,
                                  std::string_view ciphertext,
                                  std::string_view tag) {
  if (key.size() != 32 || iv.size() != 12 || tag.size() != 16) {
    Fatal("aes256-gcm: key, iv or tag size");
  }
  return aesRun(EVP_aes_256_gcm(), key, iv, ciphertext, tag);
}

Error checkEcdsaP256(std::string_view point, std::string_view scalar) {
  bn d = number(scalar);
  if (!d) return failed("ecdsa: numbers");
  Result<std::optional<std::string>> derived = p256PointOf(d.get());
  if (!derived.ok()) return derived.error();
  if (!*derived) return Errorf("ECDSA key: private scalar out of range");
  if (**derived != point) {
    return Errorf("ECDSA key: public key does not match private key");
  }
  return Error();
}

Result<ecdsaSignature> ecdsaP256Sign(std::string_view point,
                                     std::string_view scalar,
                                     std::string_view data) {
  Result<pkey> key = p256Key(point, scalar);
  if (!key.ok()) return key.error();
  Result<std::string> der = digestSign(key->get(), EVP_sha256(), data);
  if (!der.ok()) return der.error();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<ECDSA_SIG, ecdsaSigFree> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  if (!sig) return failed("ecdsa: signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return ecdsaSignature{std::string(magnitudeOf(r).Reveal()),
                        std::string(magnitudeOf(s).Reveal())};
}

Error checkRsa(const rsaParts& parts) {
  Result<rsaNumbers> k = rsaNumbersOf(parts);
  if (!k.ok()) return k.error();
  bnCtx ctx(BN_CTX_new());
  bn t = secretNumber();
  bn pm1 = secretNumber(k->p.get());
  bn qm1 = secretNumber(k->q.get());
  if (!ctx || !t || !pm1 || !qm1) return failed("rsa: check");
  const Error mismatch = Errorf("RSA key: its parts do not belong together");
  if (!BN_is_odd(k->e.get()) || BN_is_one(k->e.get()) ||
      BN_cmp(k->p.get(), BN_value_one()) <= 0 ||
      BN_cmp(k->q.get(), BN_value_one()) <= 0) {
    return mismatch;
  }
  if (BN_mul(t.get(), k->p.get(), k->q.get(), ctx.get()) != 1 ||
      BN_cmp(t.get(), k->n.get()) != 0) {
    ERR_clear_error();
    return mismatch;
  }
  if (BN_sub_word(pm1.get(), 1) != 1 || BN_sub_word(qm1.get(), 1) != 1) {
    return failed("rsa: check");
  }
  // d e = 1 modulo p-1 and q-1 (so modulo their lcm); q iqmp = 1 mod p.
  const std::pair<const BIGNUM*, const BIGNUM*> products[] = {
      {k->e.get(), pm1.get()}, {k->e.get(), qm1.get()}};
  for (const auto& [e, m] : products) {
    if (BN_mod_mul(t.get(), k->d.get(), e, m, ctx.get()) != 1 ||
        !BN_is_one(t.get())) {
      ERR_clear_error();
      return mismatch;
    }
  }
  if (BN_mod_mul(t.get(), k->iqmp.get(), k->q.get(), k->p.get(), ctx.get()) !=
          1 ||
      !BN_is_one(t.get())) {
    ERR_clear_error();
    return mismatch;
  }
  return Error();
}

Result<std::string> rsaSign(const rsaParts& parts, RsaHash hash,
                            std::string_view data) {
  Result<pkey> key = rsaKey(parts);
  if (!key.ok()) return key.error();
  const EVP_MD* md = hash == RsaHash::kSha1     ? EVP_sha1()
                     : hash == RsaHash::kSha256 ? EVP_sha256()
                                                : EVP_sha512();
  return digestSign(key->get(), md, data);
}

Result<SecretBytes> readPemPrivateKey(std::string_view text,
                                      const PassphraseSource& ask) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") !=
      std::string_view::npos) {
    Error err = checkPkcs8Encryption(text);
    if (err) return err;
  }
  std::unique_ptr<BIO, bioFree> bio(
      BIO_new_mem_buf(text.data(), intLength(text)));
  if (!bio) return failed("pem: buffer");
  passphraseAsk st{&ask, std::nullopt, Error()};
  pkey key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &st));
  ERR_clear_error();
  if (!key) {
    if (st.err) return st.err;
    if (st.given) return kWrongPassphrase;
    return Errorf("not a readable PEM private key");
  }
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      return rsaFromPem(key.get());
    case EVP_PKEY_EC:
      return ecdsaFromPem(key.get());
    case EVP_PKEY_ED25519:
      return ed25519FromPem(key.get());
    default:
      return Errorf("%w in PEM file", kUnsupportedKey);
  }
}

}  // namespace vault::ssh
