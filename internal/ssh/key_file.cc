#include "internal/ssh/key_file.h"

#include <utility>

#include "internal/base/encoding.h"
#include "internal/crypto/crypto.h"
#include "internal/ssh/bcrypt_pbkdf.h"
#include "internal/ssh/key_file_internal.h"
#include "internal/ssh/key_internal.h"
#include "internal/ssh/openssl_internal.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kOpensshLabel = "OPENSSH PRIVATE KEY";
constexpr std::string_view kPemLabels[] = {"RSA PRIVATE KEY", "EC PRIVATE KEY",
                                           "PRIVATE KEY",
                                           "ENCRYPTED PRIVATE KEY"};
// The magic that opens the binary form, its terminating zero included.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr size_t kLineWidth = 70;  // as ssh-keygen wraps the Base64

Error malformed() { return Errorf("malformed OpenSSH private key file"); }

// A cipher a key file may name, and what it needs from the KDF.
struct cipherKind {
  std::string_view name;
  size_t keySize, ivSize, blockSize, tagSize;
};
constexpr cipherKind kCiphers[] = {
    {"none", 0, 0, 8, 0},
    {"aes256-ctr", 32, 16, 16, 0},
    {"aes256-gcm@openssh.com", 32, 12, 16, 16},
};

// The label of the first "-----BEGIN <label>-----" line.
std::string_view beginLabel(std::string_view text) {
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      const std::string_view rest = text.substr(at + kBegin.size());
      const size_t end = rest.find("-----");
      if (end != std::string_view::npos) return rest.substr(0, end);
      return {};
    }
    at += kBegin.size();
  }
  return {};
}

// The bytes inside the armour of an OpenSSH key file.
Result<SecretBytes> unarmour(std::string_view text) {
  const std::string begin =
      "-----BEGIN " + std::string(kOpensshLabel) + "-----";
  const std::string end = "-----END " + std::string(kOpensshLabel) + "-----";
  const size_t b = text.find(begin);
  if (b == std::string_view::npos) return malformed();
  const size_t from = b + begin.size();
  const size_t e = text.find(end, from);
  if (e == std::string_view::npos) return malformed();
  Result<SecretString> decoded =
      Base64DecodeSecret(text.substr(from, e - from));
  if (!decoded.ok()) return malformed();
  return SecretBytes(decoded->Reveal());
}

enum class Sealing { kPlain, kEncrypted };

// The private list once decrypted: two equal check words, the key, its
// comment and the padding 1, 2, 3, ... up to the cipher's block size.
Result<KeyPair> readPrivateList(std::string_view plain, size_t blockSize,
                                std::string_view publicBlob, Sealing sealing) {
  wireReader r(plain);
  auto check1 = r.u32();
  auto check2 = r.u32();
  if (!check1 || !check2) return malformed();
  // Under a cipher without a tag a wrong passphrase shows here, and only
  // here: once the words agree, any later fault is the file's own (a wrong
  // passphrase gets past them once in 2^32).
  if (*check1 != *check2) {
    return sealing == Sealing::kEncrypted ? kWrongPassphrase : malformed();
  }
  Result<privateParts> key = readPrivateKey(r);
  if (!key.ok()) return key.error();
  auto comment = r.string();
  if (!comment) return malformed();
  const std::string_view pad = r.rest();
  if (pad.size() >= blockSize || plain.size() % blockSize != 0) {
    return malformed();
  }
  for (size_t i = 0; i < pad.size(); ++i) {
    if (static_cast<uint8_t>(pad[i]) != i + 1) return malformed();
  }
  if (publicBlobOf(*key) != publicBlob) {
    return Errorf("OpenSSH key file: public key does not match private key");
  }
  return KeyPairFromPrivate(key->whole, std::string(*comment));
}

// Key and IV for a protected file, from its KDF options and the
// passphrase ask gives.
Result<SecretBytes> deriveKeyIv(std::string_view kdf, std::string_view options,
                                const cipherKind& cipher,
                                const PassphraseSource& ask) {
  if (kdf != "bcrypt") {
    return Errorf("%w: key file KDF %q", kUnsupportedKey, kdf);
  }
  wireReader r(options);
  auto salt = r.string();
  auto rounds = r.u32();
  if (!salt || !rounds || !r.empty() || salt->empty()) return malformed();
  // Checked before asking, so that a file no one could open costs no
  // passphrase.
  if (*rounds == 0 || *rounds > kMaxBcryptRounds) {
    return Errorf("key file asks for %d bcrypt rounds (1 to %d are accepted)",
                  *rounds, kMaxBcryptRounds);
  }
  Result<SecretBytes> passphrase = ask();
  if (!passphrase.ok()) return passphrase.error();
  // ssh-keygen protects no key with an empty passphrase.
  if (passphrase->empty()) return kWrongPassphrase;
  return BcryptPbkdf(passphrase->Reveal(), *salt, *rounds,
                     cipher.keySize + cipher.ivSize);
}

Result<SecretBytes> decrypt(const cipherKind& cipher, const SecretBytes& keyIv,
                            std::string_view sealed, std::string_view tag) {
  const SecretBytes key(keyIv.Reveal().substr(0, cipher.keySize));
  const std::string_view iv = keyIv.Reveal().substr(cipher.keySize);
  if (cipher.tagSize == 0) return aes256Ctr(key, iv, sealed);
  return aes256GcmOpen(key, iv, sealed, tag);
}

}  // namespace

Result<openedKeyFile> openKeyFile(std::string_view binary) {
  wireReader r(binary);
  auto magic = r.raw(kMagic.size());
  if (!magic || *magic != kMagic) return malformed();
  auto cipherName = r.string();
  auto kdf = r.string();
  auto options = r.string();
  auto count = r.u32();
  if (!cipherName || !kdf || !options || !count) return malformed();
  if (*count != 1) {
    return Errorf("OpenSSH key file holds %d keys, not one", *count);
  }
  auto publicBlob = r.string();
  auto sealed = r.string();
  if (!publicBlob || !sealed) return malformed();
  const cipherKind* cipher = nullptr;
  for (const cipherKind& c : kCiphers) {
    if (c.name == *cipherName) cipher = &c;
  }
  if (cipher == nullptr) {
    return Errorf("%w: key file cipher %q", kUnsupportedKey, *cipherName);
  }
  auto tag = r.raw(cipher->tagSize);
  if (!tag || !r.empty() || sealed->size() % cipher->blockSize != 0) {
    return malformed();
  }
  if (cipher->keySize == 0 && (*kdf != "none" || !options->empty())) {
    return malformed();
  }
  return openedKeyFile{cipher->name, *kdf, *options,         *publicBlob,
                       *sealed,      *tag, cipher->blockSize};
}

Result<KeyPair> readOpenedKeyFile(const openedKeyFile& file,
                                  const PassphraseSource& ask) {
  const cipherKind* cipher = nullptr;
  for (const cipherKind& c : kCiphers) {
    if (c.name == file.cipher) cipher = &c;
  }
  if (cipher == nullptr) return malformed();
  if (cipher->keySize == 0) {
    return readPrivateList(file.sealed, cipher->blockSize, file.publicBlob,
                           Sealing::kPlain);
  }
  Result<SecretBytes> keyIv =
      deriveKeyIv(file.kdf, file.kdfOptions, *cipher, ask);
  if (!keyIv.ok()) return keyIv.error();
  Result<SecretBytes> plain = decrypt(*cipher, *keyIv, file.sealed, file.tag);
  if (!plain.ok()) return plain.error();
  return readPrivateList(plain->Reveal(), cipher->blockSize, file.publicBlob,
                         Sealing::kEncrypted);
}

Result<KeyPair> ReadPrivateKeyFile(std::string_view text,
                                   const PassphraseSource& ask) {
  if (text.size() > kMaxKeyFileSize) {
    return Errorf("key file larger than %d bytes", kMaxKeyFileSize);
  }
  const std::string_view label = beginLabel(text);
  if (label == kOpensshLabel) {
    Result<SecretBytes> binary = unarmour(text);
    if (!binary.ok()) return binary.error();
    Result<openedKeyFile> file = openKeyFile(binary->Reveal());
    if (!file.ok()) return file.error();
    return readOpenedKeyFile(*file, ask);
  }
  for (std::string_view pem : kPemLabels) {
    if (label != pem) continue;
    Result<SecretBytes> priv = readPemPrivateKey(text, ask);
    if (!priv.ok()) return priv.error();
    return KeyPairFromPrivate(priv->Reveal(), "");
  }
  if (label.empty()) return Errorf("not a private key file");
  return Errorf("%w: %q file", kUnsupportedKey, label);
}

SecretBytes EncodeKeyPair(const KeyPair& key) {
  uint32_t check = 0;
  RandomFill(reinterpret_cast<unsigned char*>(&check), sizeof(check));
  auto privateList = [&](wireWriter& w) {
    w.u32(check);
    w.u32(check);
    w.raw(key.Private.Reveal());
    w.string(key.Comment);
  };
  wireWriter count;
  privateList(count);
  const size_t pad = (8 - count.size() % 8) % 8;
  const SecretBytes list = writeSecretWire([&](wireWriter& w) {
    privateList(w);
    for (size_t i = 1; i <= pad; ++i) w.byte(static_cast<uint8_t>(i));
  });
  const SecretBytes binary = writeSecretWire([&](wireWriter& w) {
    w.raw(kMagic);
    w.string("none");
    w.string("none");
    w.string("");
    w.u32(1);
    w.string(key.Public.Blob);
    w.string(list.Reveal());
  });
  SecretString b64 = SecretString::WithCapacity((binary.size() + 2) / 3 * 4);
  AppendBase64(b64, binary.Reveal());
  const std::string_view head = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string_view tail = "-----END OPENSSH PRIVATE KEY-----\n";
  const size_t lines = (b64.size() + kLineWidth - 1) / kLineWidth;
  SecretBytes text(head.size() + b64.size() + lines + tail.size());
  wireWriter w(text.data(), text.size());
  w.raw(head);
  for (size_t at = 0; at < b64.size(); at += kLineWidth) {
    w.raw(b64.Reveal().substr(at, kLineWidth));
    w.raw("\n");
  }
  w.raw(tail);
  return text;
}

Result<KeyPair> DecodeKeyPair(std::string_view text) {
  return ReadPrivateKeyFile(text, []() -> Result<SecretBytes> {
    return Errorf("a kept SSH key is never passphrase-protected");
  });
}

}  // namespace vault::ssh
