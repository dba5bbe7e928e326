// The binary form of an OpenSSH key file, once out of its Base64 armour:
// the steps of ReadPrivateKeyFile, apart for the fuzz target, which then
// needs no Base64 to reach them.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ssh/key.h"
#include "internal/ssh/key_file.h"

namespace vault::ssh {

// The fields of the binary form, as views into it.
struct openedKeyFile {
  std::string_view cipher, kdf, kdfOptions, publicBlob, sealed, tag;
  size_t blockSize = 0;
};

// Reads the header and the sealed private list of a file holding one key:
// a known cipher, the tag that cipher needs, and nothing after it.
Result<openedKeyFile> openKeyFile(std::string_view binary);

// Decrypts (asking for the passphrase when the file has one) and reads the
// private list; the key must match the file's public key.
Result<KeyPair> readOpenedKeyFile(const openedKeyFile& file,
                                  const PassphraseSource& ask);

}  // namespace vault::ssh
