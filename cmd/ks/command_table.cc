#include "cmd/ks/command_table.h"

#include <algorithm>
#include <ostream>

namespace ks {
namespace {

using enum FlagValue;

constexpr CommandFlags kAccountFlags = {
    {"email", kText}, {"server", kText}, {"register-code", kText}, {"local"}};
constexpr CommandFlags kItemFlags = {
    {"user", kText},  {"url", kText},          {"notes", kText},
    {"gen", kText},   {"totp", kText},         {"name", kText},
    {"password"},     {"phrase", kText},       {"clear", kText},
    {"field", kText}, {"hidden-field", kText}, {"tag", kText},
    {"untag", kText}};
constexpr CommandFlags kJsonFlag = {{"json"}};

// Each row: the name and synopsis; the note; the handler, its flags and
// what its other words are. Listed rows come in the order of the usage.
// clang-format off
constexpr Command kCommands[] = {
    {"init", "--email E [--server URL --register-code C | --local]",
     "",
     cmdInit, kAccountFlags},
    {"login", "--email E --server URL",
     "new device: pull an existing account; on an existing vault file:\n"
     "follow a master-password change, keeping unsynced local edits",
     cmdLogin, kAccountFlags},
    {"add", "NAME [--user U] [--url URL] [--notes N] [--gen LEN]",
     "",
     cmdAdd, kItemFlags},
    {"list", "",
     "",
     cmdList, {{"json"}, {"tag", kText}}},
    {"get", "NAME|ID [--show]",
     "copies nothing; prints password only with --show",
     cmdGet, {{"show"}, {"json"}, {"field", kField}}, Operand::kEntryName},
    {"edit", "NAME|ID [--user U] [--url URL] [--notes N] [--gen LEN]",
     "appends a new version",
     cmdEdit, kItemFlags, Operand::kEntryName},
    {"history", "NAME|ID [--show]",
     "",
     cmdHistory, {{"show"}, {"json"}}, Operand::kEntryName},
    {"rm", "NAME|ID",
     "appends a deletion marker; history is kept",
     cmdRm, {}, Operand::kEntryName},
    {"import", "FILE",
     "CSV of browsers and managers, Bitwarden JSON, KeePass XML; safe to re-run",
     cmdImport, {}, Operand::kFile},
    {"trash", "",
     "list deleted entries",
     cmdTrash, kJsonFlag},
    {"restore", "NAME|ID",
     "undelete: appends the last live version",
     cmdRestore, {}, Operand::kEntryName},
    {"passwd", "",
     "change master password; other devices must 'ks login' again",
     cmdPasswd},
    {"sync", "",
     "",
     cmdSync},
    {"gen", "[LEN]",
     "",
     cmdGen},
    {"unlock", "[--for 15m] [--ssh]",
     "later commands need no password until then; at most 24h",
     cmdUnlock, {{"for", kText}, {"ssh"}}},
    {"lock", "",
     "forget the unlocked vault now",
     cmdLock},
    {"copy", "NAME|ID [--field F] [--clear 45]",
     "copy password, user, url, notes or otp; cleared after 45 s",
     cmdCopy, {{"field", kField}, {"clear", kText}}, Operand::kEntryName},
    {"find", "QUERY",
     "entries whose name, url, user or a tag holds QUERY",
     cmdFind, kJsonFlag},
    {"otp", "NAME|ID",
     "the current one-time code",
     cmdOtp, {}, Operand::kEntryName},
    {"read", "ks://NAME/FIELD",
     "print the value a reference names",
     cmdRead},
    {"run", "[--env NAME=REF]... [--env-file F] [--mask] -- CMD [ARG...]",
     "values in its environment only",
     cmdRun, {{"env", kText}, {"env-file", kText}, {"mask"}}},
    {"inject", "[--in FILE] [--out FILE]",
     "fill in each {{ ks://NAME/FIELD }} of a template",
     cmdInject, {{"in", kText}, {"out", kText}}},
    {"ssh", "add NAME --generate|--import FILE [--confirm] | list | env",
     "SSH keys the agent serves",
     cmdSsh, {{"generate"}, {"import", kText}, {"confirm"}}},
    {"version", "",
     "",
     cmdVersion},
    {"completion", "bash|zsh|fish",
     "",
     cmdCompletion, {}, Operand::kShell},
    {"browser", "install|uninstall [--browser B] [--dir DIR]",
     "the browser extension's native messaging host",
     cmdBrowser, {{"browser", kText}, {"dir", kText}}},
    {"export", "[--format csv|json|keepass-xml] [--out FILE] [--history]",
     "plaintext, for another manager",
     cmdExport, {{"format", kText}, {"out", kText}, {"history"}}},
    {"attach", "--server URL [--register-code C]",
     "move a --local vault onto a server as a new account",
     cmdAttach, {{"server", kText}, {"register-code", kText}}},
    {"audit", "[--hibp] [--hibp-file FILE] [--json]",
     "weak, reused, old and breached passwords",
     cmdAudit, {{"hibp"}, {"hibp-file", kText}, {"json"}}},
    {"phrase", "[WORDS]",
     "WORDS words from the EFF list, 6 by default",
     cmdPhrase},
    {"status", "",
     "unlocked or not; the agent's last sync, pending pushes, last error",
     cmdStatus},
    {"--version", "", "", cmdVersion, {}, Operand::kNone, Shown::kHidden},
    {"__agent", "", "", cmdAgent, {}, Operand::kNone, Shown::kHidden},
    {"__clear-clipboard", "", "", cmdClearClipboard, {}, Operand::kNone, Shown::kHidden},
    {"__names", "", "", cmdNames, {}, Operand::kNone, Shown::kHidden},
    // Started by the browser, with the caller's origin or manifest as its
    // arguments.
    {"browser-host", "", "", cmdBrowserHost, {}, Operand::kNone, Shown::kHidden},
};
// clang-format on

constexpr std::string_view kUsageHead = "ks - Kestrava password manager\n\n";
// What the usage lines leave out: the flags that are not worth their
// length on every line.
constexpr std::string_view kUsageFlagNote =
    "  add and edit take --totp URI|SECRET; get takes --field F; list, find, "
    "trash, get and history take --json.\n"
    "  add and edit also take --name NEW, --password (ask for it), --phrase "
    "WORDS, --field NAME=VALUE,\n"
    "  --hidden-field NAME=VALUE, --tag T, --untag T and --clear "
    "user|url|notes|totp|fields|tags;\n"
    "  the last five may be repeated. list takes --tag T.\n";
constexpr std::string_view kUsageTail =
    "\nVault file: $KS_VAULT or ~/.config/kestrava/vault.json. Master "
    "password: prompt or $KS_MASTER.";

// Synopses start after the name padded to this width and one space; notes
// start at kNoteColumn, or three spaces after a synopsis that reaches it.
constexpr std::string_view kLineStart = "  ks ";
constexpr size_t kNameWidth = 6;
constexpr size_t kNoteColumn = 41;

void padTo(std::string& s, size_t column) {
  if (s.size() < column) s.append(column - s.size(), ' ');
}

// A note's continuation lines line up with its first character, inside
// the parenthesis.
void appendNote(std::string& line, std::string_view note) {
  if (line.size() < kNoteColumn) {
    padTo(line, kNoteColumn);
  } else {
    line += "   ";
  }
  line += '(';
  for (size_t lf; (lf = note.find('\n')) != std::string_view::npos;) {
    line += note.substr(0, lf);
    line += '\n';
    line.append(kNoteColumn + 1, ' ');
    note.remove_prefix(lf + 1);
  }
  line += note;
  line += ')';
}

std::string usageLine(const Command& c) {
  std::string line(kLineStart);
  line += c.name;
  if (!c.synopsis.empty()) {
    padTo(line, kLineStart.size() + kNameWidth);
    line += ' ';
    line += c.synopsis;
  }
  if (!c.note.empty()) appendNote(line, c.note);
  line += '\n';
  return line;
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

std::string usageText() {
  std::string text(kUsageHead);
  for (const Command& c : kCommands) {
    if (c.shown == Shown::kListed) text += usageLine(c);
  }
  text += kUsageFlagNote;
  text += kUsageTail;
  return text;
}

Error dispatch(Io& io, const Args& words) {
  if (StartedByBrowser(words)) return cmdBrowserHost(io, words);
  if (!words.empty()) {
    const auto* c = std::find_if(
        std::begin(kCommands), std::end(kCommands),
        [&words](const Command& row) { return row.name == words[0]; });
    if (c != std::end(kCommands)) {
      return c->run(io, Args(words.begin() + 1, words.end()));
    }
  }
  io.out << usageText() << "\n" << std::flush;
  return Error();
}

}  // namespace ks
