// The shared surface of the ks command handlers: terminal input, the vault
// path, opening the vault, flag sets and the synchronisation hook.
//
// Handlers return an Error instead of exiting, so destructors run and wipe
// secrets; main() alone prints "ks: <error>" and picks the exit status.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/background_sync.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/timestamp.h"
#include "internal/port/paths.h"
#include "internal/port/process.h"
#include "internal/sync/sync.h"
#include "internal/vault/vault.h"

namespace ks {

using vault::Error;
using vault::Result;
using Args = std::vector<std::string>;

// Flag errors have printed their message and the flag list already; main
// ends with status 2. A help request has printed the flag list; status 0.
inline const Error kFlagError = Error::Sentinel("flag error");
inline const Error kHelpShown = Error::Sentinel("help requested");

// The streams, environment and clocks a handler works with; main() passes
// the process's, tests their own. Handlers read the environment only
// through env.
struct Io {
  std::ostream& out;
  std::ostream& err;
  int inFd;  // standard input, read only through prompt()
  vault::GetEnv env;
  // The HTTP client of every server call (main's, or a test's fake); with
  // none, every server call fails.
  vault::HttpClient* http = nullptr;
  // The session tokens a long-lived command (the browser host) keeps
  // between its syncs; null: each sync logs in.
  vault::SessionTokens* sessions = nullptr;
  // Whether out is a terminal: field values printed there have their
  // control characters escaped (see shown).
  bool terminal = false;
  // The wall clock (when an unlock ends), and the time of one-time codes in
  // seconds since 1970, which runs with it unless a test fixes it.
  std::function<vault::Time()> now = vault::Time::Now;
  std::function<int64_t()> otpNow = [] {
    return vault::Time::Now().UnixSeconds();
  };
  // What the shipped time limits (20 s around a sync, 30 s for passwd, a
  // save's 10 s wait for the lock) are multiplied by: 1 but in the test
  // build, whose tests shorten them.
  double limitScale = 1;
  // The whole environment, NAME=value each, for what ks run hands on.
  std::function<std::vector<vault::SecretBytes>()> environment =
      vault::EnvironmentEntries;
  // The exit status when the handler succeeds: ks run passes its
  // program's on.
  int exitStatus = 0;
  // Whether this process has told the user how not to wait on a server
  // that does not answer: once is enough.
  bool waitHintShown = false;
  // How often an agent started here syncs by itself: the shipped interval
  // but in the test build, whose tests shorten it.
  std::chrono::milliseconds agentSyncInterval = vault::kAgentSyncInterval;
};

// What ks opens and makes vaults with: warnings as lines on io.err, and the
// lock wait scaled by io.limitScale.
vault::VaultOptions vaultOptions(const Io& io);

// A stored field value as printed to io.out: exact for a pipe or file, so
// scripts get what they stored, but with control characters escaped on a
// terminal, where they could rewrite the screen or the clipboard.
std::string shown(const Io& io, std::string_view value);
// The same for a secret, appended to out.
void appendShown(vault::SecretString& out, const Io& io,
                 std::string_view value);

// $KS_VAULT, else ~/.config/kestrava/vault.json (relative when there is no
// home directory), in io's environment.
std::string vaultPath(const Io& io);

// A variable of io's environment, with set-but-empty counted as unset.
std::string getEnv(const Io& io, const char* name);

// Writes text to io.err and reads one line: without echo on a terminal
// (then a line end follows on io.err), byte by byte from a pipe so later
// prompts see later lines. Trailing CR/LF are removed.
Result<vault::SecretString> prompt(Io& io, std::string_view text);

// The value of env when set, else a prompt (and "Repeat: " when confirm);
// "passwords differ" and "empty master password" as errors.
Result<vault::SecretString> askMaster(Io& io, const char* env,
                                      std::string_view promptText,
                                      bool confirm);

// The vault at vaultPath. A missing file is reported at once, before any
// prompt; then vault::OpenVault: $KS_MASTER, else the keys of an agent that
// holds the vault (no prompt, no key derivation; an agent that cannot be
// asked is a warning on io.err), else the "Master password: " prompt.
// kChange is for the commands that save an entry: the file is then written
// ahead while the keys are derived (vault::VaultOptions::writeAhead).
enum class Purpose { kRead, kChange };
Result<vault::Vault> open(Io& io, Purpose purpose = Purpose::kRead);
// The same, always with the master password: for the commands that must
// prove it (unlock, passwd).
Result<vault::Vault> openWithMaster(Io& io);

// KS_OFFLINE=1: no automatic synchronisation, and `sync` refuses.
bool offline(const Io& io);

// A command's flags: text, integer and on/off flags with the syntax and
// messages of the ks command line.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void Text(const std::string& name, std::string def, std::string help);
  void Int(const std::string& name, int64_t def, std::string help);
  void Bool(const std::string& name, bool def, std::string help);
  // A text flag that may be given more than once: every value is kept, in
  // the order given (a plain text flag keeps only its last).
  void List(const std::string& name, std::string help);

  // Consumes leading flags (and one lone "--"), stopping at the first word
  // that is not a flag; returns the words not consumed. On an error writes
  // the message and the flag list to err and returns kFlagError (or
  // kHelpShown for -h/-help).
  Result<Args> Parse(const Args& words, std::ostream& err);

  const std::string& text(const std::string& name) const;
  int64_t integer(const std::string& name) const;
  bool on(const std::string& name) const;
  const std::vector<std::string>& list(const std::string& name) const;

 private:
  enum class Kind { kText, kInt, kBool, kList };
  struct Flag {
    Kind kind;
    std::string help;
    std::string text;
    int64_t num = 0;
    bool on = false;
    std::vector<std::string> items;
  };
  Error fail(std::ostream& err, const std::string& message) const;
  void printUsage(std::ostream& err) const;
  Error set(Flag& f, const std::string& name, const std::string& value,
            std::ostream& err);
  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name for the flag list
};

// Lets flags and positional words come in any order; returns the
// positional words.
Result<Args> parse(FlagSet& fs, const Args& words, std::ostream& err);

// The context of one server operation: io's HTTP client, and a deadline
// (scaled) when a limit is given.
vault::Context serverContext(const Io& io, std::chrono::seconds limit = {});

// Where a command synchronises around its work: before it reads what it
// shows, before it makes a change from what it read, or after a change.
enum class SyncPoint { kBeforeRead, kBeforeWrite, kAfterWrite };

// Synchronises a server-backed vault with a 20-second limit; a failure is
// only a warning on io.err. Before a read, a server that did not answer in
// time also gets one hint line (once per process) on how not to wait for
// it. Does nothing for a local-only vault, nor when KS_OFFLINE is "1".
void autosync(Io& io, vault::Vault& v, SyncPoint point);

// One warning line on io.err for each conflict a sync reported.
void warnConflicts(Io& io, const std::vector<vault::SyncConflict>& conflicts);

// The handlers, one per command word.
Error cmdInit(Io& io, const Args& args);
Error cmdLogin(Io& io, const Args& args);
Error cmdAdd(Io& io, const Args& args);
Error cmdEdit(Io& io, const Args& args);
Error cmdList(Io& io, const Args& args);
Error cmdGet(Io& io, const Args& args);
Error cmdHistory(Io& io, const Args& args);
Error cmdRm(Io& io, const Args& args);
Error cmdImport(Io& io, const Args& args);
Error cmdTrash(Io& io, const Args& args);
Error cmdRestore(Io& io, const Args& args);
Error cmdPasswd(Io& io, const Args& args);
Error cmdSync(Io& io, const Args& args);
Error cmdGen(Io& io, const Args& args);
Error cmdPhrase(Io& io, const Args& args);
Error cmdStatus(Io& io, const Args& args);
Error cmdExport(Io& io, const Args& args);
Error cmdAttach(Io& io, const Args& args);
Error cmdAudit(Io& io, const Args& args);
Error cmdUnlock(Io& io, const Args& args);
Error cmdLock(Io& io, const Args& args);
Error cmdCopy(Io& io, const Args& args);
Error cmdFind(Io& io, const Args& args);
Error cmdOtp(Io& io, const Args& args);
Error cmdVersion(Io& io, const Args& args);
Error cmdRead(Io& io, const Args& args);
Error cmdRun(Io& io, const Args& args);
Error cmdInject(Io& io, const Args& args);
Error cmdSsh(Io& io, const Args& args);
Error cmdCompletion(Io& io, const Args& args);
// The browser's native messaging host, and the installing of its manifests.
Error cmdBrowserHost(Io& io, const Args& args);
Error cmdBrowser(Io& io, const Args& args);
// Whether the words are those a browser starts the host program with
// itself, rather than a command: on Windows, where a manifest names ks.exe
// and no wrapper adds the command word.
bool StartedByBrowser(const Args& words);
// Internal: the agent process, the clipboard clearer, and the entry names
// for shell completion (only through an agent, never by prompting).
Error cmdAgent(Io& io, const Args& args);
Error cmdClearClipboard(Io& io, const Args& args);
Error cmdNames(Io& io, const Args& args);

// find, with a failed lookup that matched several entries followed by one
// line per candidate ("  <short id>  <name>  <username>").
Result<vault::Entry> findEntry(const vault::Vault& v, std::string_view query,
                               bool deleted);
// The same lines added to err when query matches several entries.
Error withCandidates(const vault::Vault& v, std::string_view query,
                     bool deleted, const Error& err);
// The first 8 characters of an id, the fewest a listing shows.
std::string shortId(const std::string& id);
// The ids of entries as listings show them: each the shortest prefix, at
// least 8 characters, that no other entry of v (live or deleted) begins
// with, so that it can be typed back to any command.
Result<std::vector<std::string>> shownIds(
    const vault::Vault& v, const std::vector<vault::Entry>& entries);

// The value of one field of an entry, for --field and copy: password, user,
// url, notes, or otp (the current one-time code).
enum class EntryField { kPassword, kUser, kURL, kNotes, kOtp };
// Their names, in the order of EntryField.
inline constexpr std::array<std::string_view, 5> kFieldNames = {
    "password", "user", "url", "notes", "otp"};
Result<EntryField> parseField(std::string_view name);
// The word the messages use for a field ("password", "username", ...).
std::string_view fieldNoun(EntryField f);
// One-time codes are those of io.otpNow().
Result<vault::SecretString> fieldValue(const Io& io, const vault::Entry& e,
                                       EntryField f);

// The line a shell evaluates to find the agent's SSH keys:
// "SSH_AUTH_SOCK=<path>; export SSH_AUTH_SOCK;" and a line end, the path
// quoted when it needs to be; on Windows PowerShell's
// "$env:SSH_AUTH_SOCK = '<pipe>'".
std::string SshAuthSockLine(std::string_view socketPath);

// What get shows of an entry's SSH key (nothing without one): lines with
// its fingerprint and public key, never the private key.
std::string SshKeyLines(const vault::Item& item);
// The public-key (its authorized_keys line) or private-key (its key file)
// field of an entry's SSH key for get --field; an error without a key.
Result<vault::SecretString> SshKeyField(const vault::Item& item,
                                        std::string_view field);

// The flag set shared by init and login.
FlagSet accountFlagSet(const Io& io, const std::string& command);

// Parses init's or login's words once (words from the first non-flag on are
// ignored) and checks the rule they share: a non-empty --email and exactly
// one of a non-empty --server and --local.
Error parseAccountFlags(FlagSet& fs, const Args& args, std::ostream& err);

// Reads all of fd (a helper's standard input), up to a limit.
Result<vault::SecretString> readAllInput(int fd);

// The registration step of "init --server", after the vault file exists.
Error registerNewVault(Io& io, vault::Vault& v, const std::string& path,
                       const std::string& code);

}  // namespace ks
