// ks-mcp: the vault tools for an AI assistant, served as JSON-RPC lines on
// standard input and output. Standard output carries only replies; the one
// diagnostic, a vault that cannot be opened, goes to standard error.
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "cmd/hooks/test_hooks.h"
#include "cmd/ks-mcp/serve.h"
#include "internal/agent/open_vault.h"
#include "internal/base/context.h"
#include "internal/base/secret.h"
#include "internal/base/warning.h"
#include "internal/port/startup.h"
#include "internal/sync/client.h"
#include "internal/vault/vault.h"

int main() {
  // A client that closes our standard output must not end us: the writer
  // notices the failed write, and requests are still carried out.
  vault::SetUpProcess({.ignoreBrokenPipe = true});

  const vault::GetEnv& env = vault::ProcessEnv();
  const hooks::TestHooks test = hooks::ReadTestHooks(env);
  ksmcp::Settings settings = ksmcp::settingsFrom(env);
  // One client for the session: its connections are reused, and the
  // warning about a plain-http server comes once.
  vault::HttpClientOptions http;
  http.exchangeLimit = vault::ScaledLimit(http.exchangeLimit, test.limitScale);
  http.warn = vault::WarningLines(std::cerr);
  const std::shared_ptr<vault::HttpClient> client =
      vault::NewHttpClient(std::move(http));
  settings.sync.http = client.get();
  settings.sync.limitScale = test.limitScale;
  vault::VaultOptions options;
  options.lockWait = vault::ScaledLimit(options.lockWait, test.limitScale);
  options.warn = vault::WarningLines(std::cerr);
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
  vault::Result<vault::Vault> v = vault::OpenVault(
      settings.vaultPath, env,
      [] { return vault::Result<vault::SecretBytes>(vault::SecretBytes()); },
      nullptr, options);
  if (!v.ok()) {
    std::cerr << "ks-mcp: " << v.error().message() << "\n" << std::flush;
    return 1;
  }

  ksmcp::LineReader reader =
      ksmcp::LineReader::FromFd(0, vault::WarningLines(std::cerr));
  ksmcp::ReplyWriter writer(1);
  ksmcp::serve(*v, settings.access, reader, writer, settings.sync);
  return 0;
}
