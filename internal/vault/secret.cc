#include "internal/vault/secret.h"

#include <sodium.h>

namespace vault {

// sodium_memzero needs no sodium_init, so wiping works before and without
// any other use of the crypto layer.
void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

}  // namespace vault
