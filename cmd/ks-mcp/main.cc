// ks-mcp: the vault tools for an AI assistant, served as JSON-RPC lines on
// standard input and output. Standard output carries only replies; the one
// diagnostic, a vault that cannot be opened, goes to standard error.
#include <iostream>
#include <string_view>

#include "cmd/ks-mcp/serve.h"
#include "internal/agent/open_vault.h"
#include "internal/base/secret.h"
#include "internal/port/startup.h"
#include "internal/vault/vault.h"

int main() {
  // A client that closes our standard output must not end us: the writer
  // notices the failed write, and requests are still carried out.
  vault::SetUpProcess({.ignoreBrokenPipe = true});

  const vault::GetEnv& env = vault::ProcessEnv();
  ksmcp::Settings settings = ksmcp::settingsFrom(env);
  // Any other value means read-write; a "true" or "yes" meant otherwise is
  // a mistake worth showing before the assistant changes anything.
  if (const char* ro = env("KS_MCP_READONLY");
      ro != nullptr && *ro != '\0' && std::string_view(ro) != "1") {
    std::cerr << "ks-mcp: KS_MCP_READONLY is " << vault::Quote(ro)
              << ", not \"1\": serving read-write\n"
              << std::flush;
  }
  // No one is there to type a password: without KS_MASTER or an agent that
  // holds the vault, it is opened with the empty password, as it always
  // was. An agent that cannot be asked is passed over in silence.
  vault::Result<vault::Vault> v = vault::OpenVault(settings.vaultPath, env, [] {
    return vault::Result<vault::SecretBytes>(vault::SecretBytes());
  });
  if (!v.ok()) {
    std::cerr << "ks-mcp: " << v.error().message() << "\n" << std::flush;
    return 1;
  }

  ksmcp::LineReader reader = ksmcp::LineReader::FromFd(0);
  ksmcp::ReplyWriter writer(1);
  ksmcp::serve(*v, settings.access, reader, writer, settings.sync);
  return 0;
}
