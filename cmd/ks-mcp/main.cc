// ks-mcp: the vault tools for an AI assistant, served as JSON-RPC lines on
// standard input and output. Standard output carries only the protocol;
// the diagnostics of start-up and the warnings go to standard error.
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "cmd/hooks/test_hooks.h"
#include "cmd/ks-mcp/serve.h"
#include "cmd/ks-mcp/settings.h"
#include "internal/agent/agent.h"
#include "internal/agent/agent_sync.h"
#include "internal/agent/open_vault.h"
#include "internal/base/context.h"
#include "internal/base/secret.h"
#include "internal/base/warning.h"
#include "internal/port/startup.h"
#include "internal/sync/client.h"
#include "internal/sync/session.h"
#include "internal/vault/vault.h"

namespace {

constexpr std::string_view kNoMaster =
    "no master password: set KS_MASTER or run ks unlock";

// What a missing master password is told apart by: the file is there and
// readable, KS_MASTER is not set and no agent holds the vault.
inline const vault::Error kNoMasterGiven = vault::Error::Sentinel("no master");

// The vault opened as ks opens it, but never with a prompt: without
// KS_MASTER or an agent, nullopt (the file checked readable first, so that
// what is missing then is only the password).
vault::Result<std::optional<vault::Vault>> openVault(
    const vault::GetEnv& env, const std::string& path,
    const vault::VaultOptions& options) {
  vault::Result<vault::Vault> v = vault::OpenVault(
      path, env,
      [&path, &options]() -> vault::Result<vault::SecretString> {
        vault::Result<vault::Vault> readable = vault::read(path, options);
        if (!readable.ok()) return readable.error();
        return kNoMasterGiven;
      },
      nullptr, options);
  if (!v.ok()) {
    if (vault::Is(v.error(), kNoMasterGiven)) {
      return std::optional<vault::Vault>();
    }
    return v.error();
  }
  return std::optional<vault::Vault>(std::move(*v));
}

ksmcp::World worldOf(const std::string& path,
                     const vault::VaultOptions& options) {
  vault::Result<vault::Vault> v = vault::read(path, options);
  return v.ok() && !v->Server().empty() ? ksmcp::World::kServerBacked
                                        : ksmcp::World::kLocal;
}

}  // namespace

int main() {
  // A client that closes our standard output must not end us: the writer
  // notices the failed write, and requests are still carried out.
  vault::SetUpProcess({.ignoreBrokenPipe = true});

  const vault::GetEnv& env = vault::ProcessEnv();
  const hooks::TestHooks test = hooks::ReadTestHooks(env);
  vault::Result<ksmcp::Settings> settings = ksmcp::settingsFrom(env);
  if (!settings.ok()) {
    std::cerr << "ks-mcp: " << settings.error().message() << "\n" << std::flush;
    return 1;
  }
  // One client for the session: its connections are reused, and the
  // warning about a plain-http server comes once.
  vault::HttpClientOptions http;
  http.exchangeLimit = vault::ScaledLimit(http.exchangeLimit, test.limitScale);
  http.warn = vault::WarningLines(std::cerr);
  vault::AddTrustFromEnv(http, env);
  const std::shared_ptr<vault::HttpClient> client =
      vault::NewHttpClient(std::move(http));
  settings->sync.http = client.get();
  // One login serves every sync of this run until the server refuses its
  // token.
  vault::SessionTokens sessions;
  settings->sync.sessions = &sessions;
  settings->sync.limitScale = test.limitScale;
  settings->sync.env = env;
  // Once for the session, however many calls wait.
  std::once_flag hinted;
  settings->sync.waited = [&hinted] {
    std::call_once(hinted, [] {
      std::cerr << vault::kNoWaitHint << "\n" << std::flush;
    });
  };
  vault::VaultOptions options;
  options.lockWait = vault::ScaledLimit(options.lockWait, test.limitScale);
  options.warn = vault::WarningLines(std::cerr);

  vault::Result<std::optional<vault::Vault>> opened =
      openVault(env, settings->vaultPath, options);
  // The keys are derived (or the password failed, and the server ends):
  // the password need not stay readable for as long as the server runs.
  vault::ForgetEnv("KS_MASTER");
  if (!opened.ok()) {
    std::cerr << "ks-mcp: " << opened.error().message() << "\n" << std::flush;
    return 1;
  }
  std::optional<vault::Vault> held = std::move(*opened);
  // Hosts often need initialize to succeed before they show anything, so a
  // missing password is said on standard error and by every tool call,
  // each of which looks for an agent again: ks unlock may come later.
  if (!held) std::cerr << "ks-mcp: " << kNoMaster << "\n" << std::flush;
  const std::string path = settings->vaultPath;
  ksmcp::VaultFn vaultFn = [&held, &env, &options,
                            path]() -> vault::Result<vault::Vault*> {
    if (!held) {
      vault::Result<std::optional<vault::Vault>> fromAgent =
          vault::OpenWithAgent(env, path, options);
      if (fromAgent.ok() && *fromAgent) held = std::move(*fromAgent);
    }
    if (!held) return vault::Errorf("%s", kNoMaster);
    return &*held;
  };

  ksmcp::SessionOptions opts;
  opts.access = settings->access;
  opts.sync = settings->sync;
  opts.reveal = settings->reveal;
  opts.confirmWrites = settings->confirmWrites;
  if (test.otpTime) opts.otpNow = [t = *test.otpTime] { return t; };
  opts.world = held ? (held->Server().empty() ? ksmcp::World::kLocal
                                              : ksmcp::World::kServerBacked)
                    : worldOf(path, options);
  ksmcp::LineReader reader =
      ksmcp::LineReader::FromFd(0, vault::WarningLines(std::cerr));
  ksmcp::ReplyWriter writer(1);
  ksmcp::serve(vaultFn, opts, reader, writer);
  return 0;
}
