// The vault tools offered to the assistant: the dispatcher behind
// tools/call, and what it asks the user before it shows a secret or
// changes the vault.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks-mcp/catalogue.h"
#include "cmd/ks-mcp/revision.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/timestamp.h"
#include "internal/json/json.h"
#include "internal/vault/vault.h"

namespace vault {
class SessionTokens;
}  // namespace vault

namespace ksmcp {

// How tool calls keep a server-backed vault in step with its server.
struct AutoSync {
  // False (KS_OFFLINE=1) skips the synchronisation around tool calls.
  bool on = true;
  // The client of every server call; with none, each sync fails (and its
  // failure is dropped like any other).
  vault::HttpClient* http = nullptr;
  // What the 20-second deadline of each sync is multiplied by: 1 but in
  // the test build, whose tests shorten it.
  double limitScale = 1;
  // The session tokens kept from one sync to the next of this long-lived
  // process; null logs in at every sync.
  vault::SessionTokens* sessions = nullptr;
};
// kNever (KS_MCP_REVEAL=never): no result ever holds a secret of the vault
// (a password, a hidden field's value, a one-time code), whatever the user
// would say.
enum class Reveal { kAsk, kNever };
// kNever (KS_MCP_CONFIRM_WRITES=0): writes go ahead without asking.
enum class ConfirmWrites { kAsk, kNever };

// A yes-or-no question for the user, naming the entry and what would be
// shown or changed. Never holds a secret.
struct Question {
  enum class Purpose { kReveal, kWrite };
  Purpose purpose;
  std::string message;
};

enum class Answer {
  kYes,
  kNo,       // declined, or cancelled, or the client could not show it
  kPending,  // the answer comes with a later request (stateless clients)
};

// Puts questions to the user through the client. ask may block until the
// user answers; it answers kNo when the call is cancelled meanwhile.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual Answer ask(const Question& q) = 0;
};

// How one call is to be carried out.
struct CallOptions {
  Revision revision = Revision::kUnset;
  Access access = Access::kReadWrite;
  AutoSync sync;
  Reveal reveal = Reveal::kAsk;
  ConfirmWrites confirmWrites = ConfirmWrites::kAsk;
  // Null when the client cannot be asked: secrets are then shown and
  // writes made as they always were (unless reveal is kNever).
  Asker* asker = nullptr;
  // Set by the session when the client cancels the call: waiting on the
  // server ends, and nothing more is changed.
  const std::atomic<bool>* cancelled = nullptr;
  // Called at each step of a synchronisation, for progress notifications;
  // may be empty.
  std::function<void(std::string_view step)> progress;
  // The time of one-time codes, in seconds since 1970: the wall clock but
  // in the test build, whose tests fix it.
  std::function<int64_t()> otpNow = [] {
    return vault::Time::Now().UnixSeconds();
  };
};

// What a call gives back.
struct ToolResult {
  enum class Kind {
    kDone,           // text (and structured) is the result
    kToolError,      // text is the error, shown to the model with isError
    kInvalidParams,  // text is the error of a JSON-RPC -32602
    kNeedsInput,     // question must be answered first (stateless clients)
    kCancelled,      // the client cancelled: nothing is sent
  };
  Kind kind = Kind::kDone;
  // A result may hold a password or a one-time code.
  vault::SecretString text;
  // Further text blocks, such as what was withheld and why; never a
  // secret.
  std::vector<std::string> notes;
  // The structuredContent, for clients of 2025-06-18 and later, written
  // as resultWriter writes.
  std::optional<vault::SecretString> structured;  // compact JSON text
  std::optional<Question> question;
};

// Runs the tool called name with args on v. First merges into v what
// other processes saved to the vault file since (a stat when nothing
// changed); if that fails, as when another vault has taken the file's
// place, its error is the call's and nothing runs. For a server-backed
// vault, synchronises before every call and again after a successful
// write, each with a 20-second deadline (ended early by cancellation) and
// its outcome ignored; when sync is off it never synchronises.
//
// Clients of the first revision (kUnset, 2024-11-05) get what the tools
// always did: any name is looked up after the synchronisation, an unknown
// one is the tool error "unknown tool %q", and arguments of the wrong kind
// count as absent. Later clients get kInvalidParams, before anything runs,
// for an unknown name and for arguments that do not fit the schema (a
// tool error on 2025-11-25), and the added tools and arguments. A tool
// that needs no vault (RunWithoutVault) neither merges nor synchronises.
//
// A password, a one-time code, a hidden field's value or old passwords go
// into the result only when reveal is kAsk and the user says yes (or
// cannot be asked); the one-time secret never does. A write is put to the
// user first when confirmWrites is kAsk. The writing tools change v and
// its file.
ToolResult Run(vault::Vault& v, std::string_view name,
               const vault::json::Value& args, const CallOptions& opts);

// What Run gives, before anything runs, for a name or arguments that a
// client of revision r may not send; nullopt when they pass. The first
// revision's clients get a tool error for arguments that do not fit a tool
// added since (those tools have no older behaviour to keep), and nullopt
// for anything else.
std::optional<ToolResult> Precheck(std::string_view name,
                                   const vault::json::Value& args, Revision r);

// Run for the tools that need no vault (generate_password), which so work
// before there is a master password; nullopt for every other name.
std::optional<ToolResult> RunWithoutVault(std::string_view name,
                                          const vault::json::Value& args,
                                          const CallOptions& opts);

// Run for a client of the first revision that cannot be asked anything:
// the result text, or the error. For tests and tools of our own.
vault::Result<vault::SecretString> call(vault::Vault& v, std::string_view name,
                                        const vault::json::Value& args,
                                        Access access, AutoSync sync = {});

// The first revision's catalogue (Describe for kUnset).
std::vector<vault::json::Value> tools(Access access);

// The argument accessors. args is the decoded "arguments" object, or null
// when the call had none; keys match exactly and a later duplicate wins.
// textArg: the value when it is a JSON string, otherwise "".
std::string textArg(const vault::json::Value& args, std::string_view key);
// boolArg: true only for the JSON literal true.
bool boolArg(const vault::json::Value& args, std::string_view key);
// intArg: the value of a number written as an integer, otherwise nullopt.
std::optional<int64_t> intArg(const vault::json::Value& args,
                              std::string_view key);
// listArg: the items of an array, otherwise null.
const std::vector<vault::json::Value>* listArg(const vault::json::Value& args,
                                               std::string_view key);

}  // namespace ksmcp
