// ks: one command per run. main() alone prints errors and picks the exit
// status; handlers return errors so their destructors wipe secrets first.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/commands.h"
#include "internal/port/console.h"
#include "internal/port/startup.h"

namespace {

constexpr std::string_view kUsage =
    "ks - Kestrava password manager\n"
    "\n"
    "  ks init   --email E [--server URL --register-code C | --local]\n"
    "  ks login  --email E --server URL       (new device: pull an existing "
    "account; on an existing vault file:\n"
    "                                          follow a master-password "
    "change, "
    "keeping unsynced local edits)\n"
    "  ks add    NAME [--user U] [--url URL] [--notes N] [--gen LEN]\n"
    "  ks list\n"
    "  ks get    NAME|ID [--show]             (copies nothing; prints password "
    "only with --show)\n"
    "  ks edit   NAME|ID [--user U] [--url URL] [--notes N] [--gen LEN]   "
    "(appends a new version)\n"
    "  ks history NAME|ID [--show]\n"
    "  ks rm     NAME|ID                      (appends a deletion marker; "
    "history is kept)\n"
    "  ks import FILE.csv                     (Chrome/Edge/Brave, Firefox, "
    "Bitwarden, 1Password exports; safe to re-run)\n"
    "  ks trash                               (list deleted entries)\n"
    "  ks restore NAME|ID                     (undelete: appends the last live "
    "version)\n"
    "  ks passwd                              (change master password; other "
    "devices must 'ks login' again)\n"
    "  ks sync\n"
    "  ks gen    [LEN]\n"
    "  ks unlock [--for 15m]                  (later commands need no "
    "password until then; at most 24h)\n"
    "  ks lock                                (forget the unlocked vault now)\n"
    "  ks copy   NAME|ID [--field F] [--clear 45]   (copy password, user, url, "
    "notes or otp; cleared after 45 s)\n"
    "  ks find   QUERY                        (entries whose name, url or user "
    "holds QUERY)\n"
    "  ks otp    NAME|ID                      (the current one-time code)\n"
    "  ks version\n"
    "  ks completion bash|zsh|fish\n"
    "  add and edit take --totp URI|SECRET; get takes --field F; list, find, "
    "trash, get and history take --json.\n"
    "\n"
    "Vault file: $KS_VAULT or ~/.config/kestrava/vault.json. Master password: "
    "prompt or $KS_MASTER.";

struct Command {
  std::string_view name;
  ks::Error (*run)(ks::Io&, const ks::Args&);
};

// The words that start with "__" are ks's own: the background helpers it
// starts and the name lookup of shell completion. They are in no usage.

constexpr Command kCommands[] = {
    {"init", ks::cmdInit},         {"login", ks::cmdLogin},
    {"add", ks::cmdAdd},           {"edit", ks::cmdEdit},
    {"list", ks::cmdList},         {"get", ks::cmdGet},
    {"history", ks::cmdHistory},   {"rm", ks::cmdRm},
    {"import", ks::cmdImport},     {"trash", ks::cmdTrash},
    {"restore", ks::cmdRestore},   {"passwd", ks::cmdPasswd},
    {"sync", ks::cmdSync},         {"gen", ks::cmdGen},
    {"unlock", ks::cmdUnlock},     {"lock", ks::cmdLock},
    {"copy", ks::cmdCopy},         {"find", ks::cmdFind},
    {"otp", ks::cmdOtp},           {"version", ks::cmdVersion},
    {"--version", ks::cmdVersion}, {"completion", ks::cmdCompletion},
    {"__agent", ks::cmdAgent},     {"__clear-clipboard", ks::cmdClearClipboard},
    {"__names", ks::cmdNames},
};

// The one place ks ends on an error: every handler has returned by now, so
// its destructors have wiped what it held.
[[noreturn]] void die(const ks::Error& err) {
  std::cout.flush();
  std::cerr << "ks: " << err.message() << "\n" << std::flush;
  std::exit(1);
}

int printUsage() {
  std::cout << kUsage << "\n" << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vault::SetUpProcess({});
  const std::vector<std::string> words = vault::CommandLineWords(argc, argv);
  if (words.empty()) return printUsage();
  const std::string_view word = words[0];
  for (const Command& c : kCommands) {
    if (c.name != word) continue;
    ks::Args args(words.begin() + 1, words.end());
    ks::Io io{std::cout, std::cerr, 0, vault::ProcessEnv()};
    io.terminal = vault::StdoutIsTerminal();
    ks::Error err = c.run(io, args);
    std::cout.flush();
    if (!err) return 0;
    if (vault::Is(err, ks::kHelpShown)) return 0;
    if (vault::Is(err, ks::kFlagError)) return 2;
    die(err);
  }
  return printUsage();
}
