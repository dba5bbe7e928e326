// SSH signatures (RFC 4253 section 6.6, RFC 5656, RFC 8332, RFC 8709) made
// with a key pair's private key, as an agent returns them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vault::ssh {

// The flags of an agent's sign request that choose an RSA key's hash. With
// neither, an RSA key signs the old "ssh-rsa" way, with SHA-1, as agents
// do for clients that ask for nothing else; with both, SHA-256 wins.
// Other keys have one algorithm and ignore every flag.
inline constexpr uint32_t kRsaSha2_256 = 2;
inline constexpr uint32_t kRsaSha2_512 = 4;

// The signature of data: the algorithm's name ("ssh-ed25519",
// "ecdsa-sha2-nistp256", "rsa-sha2-256", "rsa-sha2-512" or "ssh-rsa") and
// its signature blob, in the wire form. privateKey is a key pair's Private
// bytes (key.h), which the caller keeps in secret memory; an error when
// they do not hold one key.
Result<std::string> Sign(std::string_view privateKey, std::string_view data,
                         uint32_t flags);

}  // namespace vault::ssh
