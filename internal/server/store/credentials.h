// What the server keeps of the credentials it is given and how it makes
// the ones it hands out: auth keys, bearer tokens and registration codes
// are stored only as their SHA-256, and the decoy salts of prelogin come
// from the database's decoy secret. Over the crypto layer (crypto.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

inline constexpr size_t kHashSize = 32;
inline constexpr size_t kDecoySaltSize = 16;

// The SHA-256 of an auth key, token or registration code: what the store
// keeps of it. Every stored account, token and invite depends on these
// bytes, so they never change.
std::string CredentialHash(std::string_view credential);

// The salt prelogin gives for a folded email without an account: the first
// 16 bytes of its HMAC-SHA256 under the decoy secret, so that asking twice
// gives the same salt and nobody without the secret can tell it from an
// account's. Like the hashes, these bytes never change.
std::string DecoySalt(std::string_view decoySecret, std::string_view emailFold);

// A bearer token: 32 random bytes, URL-safe Base64 without padding.
std::string NewToken();
// A registration code: 16 random bytes as lowercase hexadecimal, so it
// never starts with a dash and survives any shell or flag parser.
std::string NewInviteCode();

}  // namespace server
