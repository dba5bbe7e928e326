#include "cmd/ks-mcp/generate.h"

#include <optional>
#include <string>

#include "cmd/ks-mcp/catalogue.h"
#include "internal/base/secret.h"
#include "internal/crypto/passphrase.h"
#include "internal/crypto/password.h"

namespace ksmcp {
namespace {

using vault::json::Value;
using vault::json::Writer;

ToolResult toolError(std::string text) {
  ToolResult r;
  r.kind = ToolResult::Kind::kToolError;
  r.text = std::move(text);
  return r;
}

// {"password": secret}, in a buffer sized first so that growing it leaves
// no copy of the secret behind.
ToolResult passwordResult(std::string_view secret) {
  Writer w = Writer::CompactForDisplay();
  w.Reserve(32 + 6 * secret.size());
  w.BeginObject();
  w.Key("password");
  w.String(secret);
  w.EndObject();
  ToolResult r;
  r.text = w.Take();
  r.structured = r.text;
  return r;
}

}  // namespace

ToolResult GeneratePassword(const Value& args) {
  if (std::optional<int64_t> words = intArg(args, "words")) {
    vault::Result<std::string> phrase = vault::Passphrase(*words);
    if (!phrase.ok()) return toolError(phrase.error().message());
    ToolResult r = passwordResult(*phrase);
    vault::WipeString(*phrase);
    return r;
  }
  const int64_t n = intArg(args, "length").value_or(kDefaultPasswordLength);
  // CheckArgs has seen to the bounds; this keeps a slip from drawing
  // gigabytes.
  if (n < 1 || n > kMaxPasswordLength) {
    return toolError(vault::Sprintf("a password has 1 to %d characters",
                                    kMaxPasswordLength));
  }
  const vault::SecretBytes password =
      vault::NewPassword(static_cast<size_t>(n));
  return passwordResult(password.Reveal());
}

}  // namespace ksmcp
