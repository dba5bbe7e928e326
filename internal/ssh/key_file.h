// Private key files: OpenSSH's own format ("BEGIN OPENSSH PRIVATE KEY",
// plain or protected by bcrypt_pbkdf with aes256-ctr or
// aes256-gcm@openssh.com, as ssh-keygen writes them) and PEM files
// (PKCS#1, SEC1, PKCS#8). The format without a passphrase is also how a
// key pair is kept inside a sealed entry: a text ssh-keygen reads too.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/ssh/key.h"

namespace vault::ssh {

// The one error for a passphrase that does not open a key file, whether it
// is wrong or the file damaged: the formats cannot tell them apart.
inline const Error kWrongPassphrase =
    Error::Sentinel("wrong passphrase or damaged key file");

// Key files refused before they are read: no key file comes near this.
inline constexpr size_t kMaxKeyFileSize = 64 * 1024;

// Asks for a key file's passphrase; called only when the file has one. An
// error (the user gave up) ends the import with that error.
using PassphraseSource = std::function<Result<SecretBytes>()>;

// The key pair of a private key file's text. The file must hold exactly
// one key, of a type key.h names (kUnsupportedKey otherwise); its parts
// are checked to belong together. ask is called at most once, only for a
// protected file; kWrongPassphrase when what it gives does not open it.
// A PEM key has no comment; an OpenSSH one keeps its own.
Result<KeyPair> ReadPrivateKeyFile(std::string_view text,
                                   const PassphraseSource& ask);

// The key pair as an unprotected OpenSSH private key file: the text to keep
// in a sealed entry (ReadPrivateKeyFile reads it back, ssh-keygen too).
SecretBytes EncodeKeyPair(const KeyPair& key);
// The key pair of a text EncodeKeyPair made; any protected file is refused.
Result<KeyPair> DecodeKeyPair(std::string_view text);

}  // namespace vault::ssh
