// generate_password: a new random password or passphrase for the
// assistant, drawn here and kept nowhere.
#pragma once

#include "cmd/ks-mcp/tools.h"
#include "internal/json/json.h"

namespace ksmcp {

// A password of "length" characters (kDefaultPasswordLength when it is
// not given) or a passphrase of "words" words, as the text and as the
// structured content, both {"password": ...}. args must have passed
// CheckArgs. Touches neither the vault nor the network.
ToolResult GeneratePassword(const vault::json::Value& args);

}  // namespace ksmcp
