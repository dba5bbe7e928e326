// ks: one command per run. main() alone prints errors and picks the exit
// status; handlers return errors so their destructors wipe secrets first.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/hooks/test_hooks.h"
#include "cmd/ks/command_table.h"
#include "cmd/ks/commands.h"
#include "internal/base/warning.h"
#include "internal/port/console.h"
#include "internal/port/descriptor.h"
#include "internal/port/startup.h"
#include "internal/sync/client.h"

namespace {

// The one place ks ends on an error: every handler has returned by now, so
// its destructors have wiped what it held. The line goes to the descriptor
// itself: one failed write leaves std::cerr refusing every later one, and
// a ks that fails must still say why whenever its stderr takes the words.
[[noreturn]] void die(const ks::Error& err) {
  std::cout.flush();
  std::cerr.flush();
  const std::string line = "ks: " + err.message() + "\n";
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t put = vault::WriteFd(2, rest.data(), rest.size());
    if (put <= 0) break;
    rest.remove_prefix(static_cast<size_t>(put));
  }
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  vault::SetUpProcess({});
  const std::vector<std::string> words = vault::CommandLineWords(argc, argv);
  const vault::GetEnv& env = vault::ProcessEnv();
  const hooks::TestHooks test = hooks::ReadTestHooks(env);
  vault::HttpClientOptions http;
  http.exchangeLimit = vault::ScaledLimit(http.exchangeLimit, test.limitScale);
  http.warn = vault::WarningLines(std::cerr);
  vault::AddTrustFromEnv(http, env);
  // One client for the run: its connections are reused, and the warning
  // about a plain-http server comes once.
  const std::shared_ptr<vault::HttpClient> client =
      vault::NewHttpClient(std::move(http));
  ks::Io io{std::cout, std::cerr, 0, env};
  io.http = client.get();
  io.terminal = vault::StdoutIsTerminal();
  io.limitScale = test.limitScale;
  if (test.otpTime) io.otpNow = [t = *test.otpTime] { return t; };
  if (test.agentSyncInterval) io.agentSyncInterval = *test.agentSyncInterval;
  ks::Error err = ks::dispatch(io, words);
  std::cout.flush();
  if (!err) return io.exitStatus;
  if (vault::Is(err, ks::kHelpShown)) return 0;
  if (vault::Is(err, ks::kFlagError)) return 2;
  die(err);
}
