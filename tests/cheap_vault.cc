// cheap_vault PATH EMAIL: makes a local-only vault file at PATH, for the
// master password in KS_MASTER, with cheap key-derivation costs. The
// end-to-end tests that start ks hundreds of times use it; at the shipped
// costs every start would run Argon2id over 64 MiB. For tests only.
#include <cstdlib>
#include <iostream>

#include "internal/vault/vault.h"
#include "internal/vault/vault_internal.h"

int main(int argc, char** argv) {
  const char* master = std::getenv("KS_MASTER");
  if (argc != 3 || master == nullptr) {
    std::cerr << "usage: KS_MASTER=... cheap_vault PATH EMAIL\n";
    return 2;
  }
  const vault::KdfCosts cheap{1, 64, 1};
  vault::Result<vault::Vault> v =
      vault::Create(argv[1], argv[2], master, "", cheap);
  if (!v.ok()) {
    std::cerr << "cheap_vault: " << v.error().message() << "\n";
    return 1;
  }
  return 0;
}
