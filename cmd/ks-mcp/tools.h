// The vault tools offered to the assistant: the catalogue that tools/list
// returns and the dispatcher behind tools/call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/vault/vault.h"

namespace ksmcp {

// Read-only mode hides the writing tools from the catalogue and makes them
// refuse when called anyway.
enum class Access { kReadWrite, kReadOnly };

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
};

// The tool descriptions, each an object with "description", "inputSchema"
// and "name" in that (key) order: list_entries and get_entry, then
// add_entry and update_entry unless access is kReadOnly. Built afresh on
// every call; never fails.
std::vector<vault::json::Value> tools(Access access);

// The argument accessors. args is the decoded "arguments" object, or null
// when the call had none; keys match exactly and a later duplicate wins.
// textArg: the value when it is a JSON string, otherwise "".
std::string textArg(const vault::json::Value& args, std::string_view key);
// boolArg: true only for the JSON literal true.
bool boolArg(const vault::json::Value& args, std::string_view key);

// Runs the tool called name with args on v and returns its result text, or
// its error ("unknown tool %q", "read-only", "name and password required",
// or the version log's lookup and save errors, unchanged). First merges
// into v what other processes saved to the vault file since (a stat when
// nothing changed); if that fails, as when another vault has taken the
// file's place, its error is the call's and nothing runs. For a
// server-backed vault, synchronises before every call and again after a
// successful write, each with a 20-second deadline and its outcome ignored,
// so a call may block for up to 40 seconds on an unreachable server; when
// sync is off it never synchronises. The writing tools change v and its
// file.
vault::Result<std::string> call(vault::Vault& v, std::string_view name,
                                const vault::json::Value& args, Access access,
                                AutoSync sync = {});

}  // namespace ksmcp
