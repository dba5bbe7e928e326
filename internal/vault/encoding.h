// Byte encodings of the file format and the server protocol: lowercase
// hexadecimal and standard Base64.
#pragma once

#include <string>
#include <string_view>

#include "internal/vault/error.h"

namespace vault {

// Lowercase hexadecimal.
std::string HexEncode(std::string_view bytes);

// Standard Base64 (RFC 4648 section 4, padded). Decoding ignores CR and LF
// and refuses anything else that is not canonical padded Base64.
std::string Base64Encode(std::string_view bytes);
// Base64Encode appended to out, without a temporary.
void AppendBase64(std::string& out, std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vault
