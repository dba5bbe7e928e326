// bcrypt_pbkdf, the key derivation of passphrase-protected OpenSSH key
// files: PBKDF2's structure with a bcrypt-style hash (Blowfish with its
// expensive key schedule, keyed by SHA-512 of the passphrase and salt) in
// place of HMAC, and the output blocks interleaved byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault::ssh {

// Each round costs a few milliseconds per 32 bytes of output; a key file
// may name any count, so one that asks for more than this is refused
// rather than left to run for hours. ssh-keygen writes 16 unless told.
inline constexpr uint32_t kMaxBcryptRounds = 1u << 14;
// The longest output: OpenSSH derives at most a key and an IV.
inline constexpr size_t kMaxBcryptOutput = 1024;

// keyLength bytes derived from passphrase and salt with the given number of
// rounds. An error for zero rounds or more than kMaxBcryptRounds, an empty
// salt, or an output length of zero or above kMaxBcryptOutput. The
// passphrase may be empty.
Result<SecretBytes> BcryptPbkdf(std::string_view passphrase,
                                std::string_view salt, uint32_t rounds,
                                size_t keyLength);

}  // namespace vault::ssh
