// Library-internal form of the key derivation, for known-answer tests that
// need Argon2id's secret value and associated data. The programs never
// include this.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault {

// Argon2id (version 0x13) with a secret value and associated data, 32 bytes
// out, through exactly the same configured path as Argon2id (same memory
// handling, same thread rule), which is Argon2id with both left empty.
// Refuses parameters Argon2id cannot run (time 0, lanes 0 or above 0xFFFFFF,
// memory below 8 KiB per lane) before any work; the other refusals are
// "argon2id: Salt is too short" (under kMinSaltSize bytes), "argon2id: input
// longer than 4 GiB" and "argon2id: Memory allocation error".
Result<SecretBytes> argon2idFull(std::string_view password,
                                 std::string_view salt, std::string_view secret,
                                 std::string_view ad, uint32_t time,
                                 uint32_t memKiB, uint32_t lanes);

}  // namespace vault
