// The server's few uses of cryptography: hashes of the credentials it keeps
// (auth keys, tokens, invite codes are stored only as SHA-256), constant-time
// comparison, fresh tokens and codes, and the decoy salts of prelogin.
// credentials.cc is the only server file that includes libsodium.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

inline constexpr size_t kHashSize = 32;

// Initialises libsodium; a failure ends the process. Safe to call often.
void InitCredentials();

std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Equal length and equal bytes, in time that depends only on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the system's CSPRNG (a failure ends the process).
std::string RandomBytes(size_t n);

// Lowercase hexadecimal.
std::string Hex(std::string_view bytes);

// A bearer token: 32 random bytes, URL-safe Base64 without padding.
std::string NewToken();
// A registration code: 16 random bytes as lowercase hexadecimal, so it
// never starts with a dash and survives any shell or flag parser.
std::string NewInviteCode();

}  // namespace server
