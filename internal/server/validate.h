// The soundness rules for what clients send: account headers, auth keys
// and versions. Each check names the offending field in its error, which
// the endpoints return as the text of a 400 reply.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/vault/records.h"

namespace server {

inline constexpr size_t kAuthKeySize = 32;
inline constexpr size_t kWrappedKeySize = 72;  // nonce, vault key, tag
inline constexpr size_t kMinBlobSize = 40;     // nonce and tag, and a little
inline constexpr size_t kMaxBlobSize = 1 << 20;

// Email matching: simple Unicode case folding, rune by rune. Bytes that are
// not valid UTF-8 are kept as they are, so two different invalid texts
// never fold together.
std::string FoldEmail(std::string_view email);

// An email of 1 to 254 bytes of valid UTF-8 with an "@" and no control
// characters; a salt of 16 to 64 bytes; KDF costs within the bounds every
// client derives with (vault/kdf.h), with threads 1 to 255 itself rather
// than only in its low 8 bits; a wrapped key of the size sealing a vault
// key gives.
vault::Error CheckHeader(const vault::Header& h);
vault::Error CheckAuthKey(const std::optional<std::string>& auth);

// A 24-digit lowercase hexadecimal id, a number of at least 1 and a blob of
// 40 bytes to 1 MiB.
vault::Error CheckVersion(const vault::Version& v);

// A pushed version from its JSON value, checked by CheckVersion; a server
// time sent along is dropped, as only the server assigns one.
vault::Error ReadPushedVersion(const vault::json::Value& v,
                               vault::Version& out);

}  // namespace server
