// Byte encodings of the file format and the server protocol: lowercase
// hexadecimal, standard and URL-safe Base64; and Base32, in which
// one-time-password secrets travel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault {

// The standard Base64 alphabet, and each byte's value in it (64 for a byte
// outside it): a table, because decoding every blob of a large vault file is
// on the path of every command.
inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::array<uint8_t, 256> kBase64Sextets = [] {
  std::array<uint8_t, 256> t{};
  t.fill(64);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
  return t;
}();

// Lowercase hexadecimal.
std::string HexEncode(std::string_view bytes);

// Standard Base64 (RFC 4648 section 4, padded). Decoding ignores CR and LF
// and refuses anything else that is not canonical padded Base64.
std::string Base64Encode(std::string_view bytes);
// Base64Encode appended to out, without a temporary.
void AppendBase64(std::string& out, std::string_view bytes);
void AppendBase64(SecretString& out, std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// The same for bytes that are a secret.
Result<SecretString> Base64DecodeSecret(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5: "-" and "_" for "+" and "/")
// without padding, as the server's bearer tokens travel.
std::string Base64URLEncode(std::string_view bytes);

// Base32 (RFC 4648 section 6) as authenticator apps take it: letters in
// either case, padding optional. Refuses any other character and lengths no
// encoder produces (1, 3 or 6 characters in the last group). What it
// decodes is a one-time-password secret, so it comes back as one.
Result<SecretString> Base32Decode(std::string_view text);

}  // namespace vault
