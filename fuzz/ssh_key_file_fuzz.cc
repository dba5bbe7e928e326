// Feeds arbitrary bytes to the SSH key readers: as a key file's text, as
// the binary form inside an OpenSSH file's armour (which the fuzzer would
// hardly reach through Base64), as a public key blob and as a private key.
// None may crash, hang or read out of bounds. The passphrase is never
// given, so no input buys minutes of bcrypt. Whatever reads as a key pair
// must keep and read back as the same pair, and sign.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/ssh/key.h"
#include "internal/ssh/key_file.h"
#include "internal/ssh/key_file_internal.h"
#include "internal/ssh/signature.h"

namespace {

using namespace vault::ssh;

vault::Result<vault::SecretBytes> noPassphrase() {
  return vault::Errorf("no passphrase");
}

void checkPair(const vault::Result<KeyPair>& key) {
  if (!key.ok()) return;
  if (!ParsePublicKey(key->Public.Blob).ok()) __builtin_trap();
  vault::Result<KeyPair> back = DecodeKeyPair(EncodeKeyPair(*key).Reveal());
  if (!back.ok() || back->Public.Blob != key->Public.Blob ||
      back->Comment != key->Comment ||
      back->Private.Reveal() != key->Private.Reveal()) {
    __builtin_trap();
  }
  if (!Sign(key->Private.Reveal(), "data", kRsaSha2_256).ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkPair(ReadPrivateKeyFile(bytes, noPassphrase));
  vault::Result<openedKeyFile> file = openKeyFile(bytes);
  if (file.ok()) checkPair(readOpenedKeyFile(*file, noPassphrase));
  vault::Result<PublicKey> pub = ParsePublicKey(bytes);
  if (pub.ok() && pub->Blob != bytes) __builtin_trap();
  checkPair(KeyPairFromPrivate(bytes, "comment"));
  return 0;
}
