#include "cmd/ks-mcp/generate.h"

#include <optional>
#include <string>

#include "cmd/ks-mcp/catalogue.h"
#include "internal/base/secret.h"
#include "internal/crypto/passphrase.h"
#include "internal/crypto/password.h"

namespace ksmcp {
namespace {

using vault::json::SecretWriter;
using vault::json::Value;

ToolResult toolError(std::string_view text) {
  ToolResult r;
  r.kind = ToolResult::Kind::kToolError;
  r.text.assign(text);
  return r;
}

// {"password": secret}, in a buffer that is wiped, sized first so that it
// is written without a copy.
ToolResult passwordResult(std::string_view secret) {
  SecretWriter w = SecretWriter::CompactForDisplay(32 + 6 * secret.size());
  w.BeginObject();
  w.Key("password");
  w.String(secret);
  w.EndObject();
  ToolResult r;
  r.text = w.Take();
  r.structured = r.text.Clone();
  return r;
}

}  // namespace

ToolResult GeneratePassword(const Value& args) {
  if (std::optional<int64_t> words = intArg(args, "words")) {
    vault::Result<vault::SecretString> phrase = vault::Passphrase(*words);
    if (!phrase.ok()) return toolError(phrase.error().message());
    return passwordResult(phrase->Reveal());
  }
  const int64_t n = intArg(args, "length").value_or(kDefaultPasswordLength);
  // CheckArgs has seen to the bounds; this keeps a slip from drawing
  // gigabytes.
  if (n < 1 || n > kMaxPasswordLength) {
    return toolError(vault::Sprintf("a password has 1 to %d characters",
                                    kMaxPasswordLength));
  }
  const vault::SecretString password =
      vault::NewPassword(static_cast<size_t>(n));
  return passwordResult(password.Reveal());
}

}  // namespace ksmcp
