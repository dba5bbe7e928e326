// cheap_vault PATH EMAIL: makes a local-only vault file at PATH, for the
// master password in KS_MASTER, with cheap key-derivation costs. The
// end-to-end tests that start ks hundreds of times use it; at the shipped
// costs every start would run Argon2id over 64 MiB.
// cheap_vault --keys PATH: prints the vault key and the auth key of the
// vault at PATH, in hex, a line each, so that a test can look for them in a
// process's memory. For tests only.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_internal.h"

namespace {

int printKeys(const char* path, const char* master) {
  vault::Result<vault::Vault> v = vault::Open(path, master);
  if (!v.ok()) {
    std::cerr << "cheap_vault: " << v.error().message() << "\n";
    return 1;
  }
  std::cout << vault::HexEncode(v->VaultKey().Reveal()) << "\n"
            << vault::HexEncode(v->Auth().Reveal()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* master = std::getenv("KS_MASTER");
  if (argc != 3 || master == nullptr) {
    std::cerr << "usage: KS_MASTER=... cheap_vault PATH EMAIL\n"
                 "       KS_MASTER=... cheap_vault --keys PATH\n";
    return 2;
  }
  if (std::string_view(argv[1]) == "--keys") return printKeys(argv[2], master);
  const vault::KdfCosts cheap{1, 64, 1};
  vault::Result<vault::Vault> v =
      vault::Create(argv[1], argv[2], master, "", cheap);
  if (!v.ok()) {
    std::cerr << "cheap_vault: " << v.error().message() << "\n";
    return 1;
  }
  return 0;
}
