/*
 * Holds the command table to what ks prints and to what its handlers parse, so that neither can
 * change alone. The usage text is compared with a full copy kept here, once directly and once as
 * the answer to words that name no command. The last test walks the rows of commands(), runs the
 * listed commands with -h and turns each printed flag list back into a set that must equal the
 * row's flags. A listed command added to the table therefore needs its line in the copy here too.
 */
#include "cmd/ks/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "cmd/ks/test_support.h"

namespace ks {
namespace {

using testing::KsTest;
using testing::Ran;

// Word for word what ks prints: the lines it has always printed, with
// those of the commands and flags added since.
constexpr std::string_view kUsage =
    "ks - Kestrava password manager\n"
    "\n"
    "  ks init   --email E [--server URL --register-code C | --local]\n"
    "  ks login  --email E --server URL       (new device: pull an existing "
    "account; on an existing vault file:\n"
    "                                          follow a master-password "
    "change, keeping unsynced local edits)\n"
    "  ks add    NAME [--user U] [--url URL] [--notes N] [--gen LEN]\n"
    "  ks list\n"
    "  ks get    NAME|ID [--show]             (copies nothing; prints password "
    "only with --show)\n"
    "  ks edit   NAME|ID [--user U] [--url URL] [--notes N] [--gen LEN]   "
    "(appends a new version)\n"
    "  ks history NAME|ID [--show]\n"
    "  ks rm     NAME|ID                      (appends a deletion marker; "
    "history is kept)\n"
    "  ks import FILE                         (CSV of browsers and managers, "
    "Bitwarden JSON, KeePass XML; safe to re-run)\n"
    "  ks trash                               (list deleted entries)\n"
    "  ks restore NAME|ID                     (undelete: appends the last live "
    "version)\n"
    "  ks passwd                              (change master password; other "
    "devices must 'ks login' again)\n"
    "  ks sync\n"
    "  ks gen    [LEN]\n"
    "  ks unlock [--for 15m] [--ssh]          (later commands need no "
    "password until then; at most 24h)\n"
    "  ks lock                                (forget the unlocked vault now)\n"
    "  ks copy   NAME|ID [--field F] [--clear 45]   (copy password, user, url, "
    "notes or otp; cleared after 45 s)\n"
    "  ks find   QUERY                        (entries whose name, url, user "
    "or a tag holds QUERY)\n"
    "  ks otp    NAME|ID                      (the current one-time code)\n"
    "  ks read   ks://NAME/FIELD              (print the value a reference "
    "names)\n"
    "  ks run    [--env NAME=REF]... [--env-file F] [--mask] -- CMD [ARG...]   "
    "(values in its environment only)\n"
    "  ks inject [--in FILE] [--out FILE]     (fill in each {{ ks://NAME/FIELD "
    "}} of a template)\n"
    "  ks ssh    add NAME --generate|--import FILE [--confirm] | list | env   "
    "(SSH keys the agent serves)\n"
    "  ks version\n"
    "  ks completion bash|zsh|fish\n"
    "  ks browser install|uninstall [--browser B] [--dir DIR]   (the browser "
    "extension's native messaging host)\n"
    "  ks export [--format csv|json|keepass-xml] [--out FILE] [--history]   "
    "(plaintext, for another manager)\n"
    "  ks attach --server URL [--register-code C]   (move a --local vault "
    "onto a server as a new account)\n"
    "  ks audit  [--hibp] [--hibp-file FILE] [--json]   (weak, reused, old and "
    "breached passwords)\n"
    "  ks phrase [WORDS]                      (WORDS words from the EFF list, "
    "6 by default)\n"
    "  ks status                              (unlocked or not; the agent's "
    "last sync, pending pushes, last error)\n"
    "  add and edit take --totp URI|SECRET; get takes --field F; list, find, "
    "trash, get and history take --json.\n"
    "  add and edit also take --name NEW, --password (ask for it), --phrase "
    "WORDS, --field NAME=VALUE,\n"
    "  --hidden-field NAME=VALUE, --tag T, --untag T and --clear "
    "user|url|notes|totp|fields|tags;\n"
    "  the last five may be repeated. list takes --tag T.\n"
    "\n"
    "Vault file: $KS_VAULT or ~/.config/kestrava/vault.json. Master password: "
    "prompt or $KS_MASTER.";

TEST(Usage, IsTheTextKsPrints) { EXPECT_EQ(usageText(), kUsage); }

TEST_F(KsTest, NoCommandWordPrintsTheUsage) {
  // The match is exact and case-sensitive, so "LIST" does not reach list. Args{} and Args{""} are
  // different cases: no word at all, and one word that is empty.
  for (const Args& words : {Args{}, Args{"help"}, Args{"LIST"},
                            Args{"frobnicate"}, Args{"-h"}, Args{""}}) {
    SCOPED_TRACE(words.empty() ? "(none)" : words[0]);
    const Ran r = run(words);
    // The fallback to the usage text counts as success, so a mistyped command word yields no error
    // here.
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.out, std::string(kUsage) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KsTest, HiddenWordsAreDispatchedButNotListed) {
  const Ran version = run({"--version"});
  EXPECT_FALSE(version.error);
  // Both spellings must give the same output; the check below for the "ks " prefix keeps two empty
  // outputs from passing.
  EXPECT_EQ(version.out, run({"version"}).out);
  EXPECT_TRUE(version.out.starts_with("ks ")) << version.out;
  // No agent holds the vault: no names, no prompt, no error.
  makeVault();
  // Without this variable, opening the vault would need a prompt, and the prompt's text would show
  // up in names.err.
  setEnv("KS_MASTER", std::nullopt);
  const Ran names = run({"__names"});
  EXPECT_FALSE(names.error);
  // The joined string is empty only when both streams are.
  EXPECT_EQ(names.out + names.err, "");
  for (const Command& c : commands()) {
    if (c.shown == Shown::kHidden) {
      // This searches the whole text, so a hidden name may not turn up in a note or inside a
      // longer word either.
      EXPECT_EQ(usageText().find(c.name), std::string::npos) << c.name;
    }
  }
}

// The flags a command's handler parses, from the list it prints for -h:
// each name, and whether it takes a value.
std::set<std::pair<std::string, bool>> flagList(const std::string& text) {
  // A set, so the order in which flags are listed does not matter to the comparison.
  std::set<std::pair<std::string, bool>> flags;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Flag lines start with two spaces and a dash. The "Usage of" header and the help lines, which
    // are indented by four spaces and a tab, fall out here.
    if (!line.starts_with("  -")) continue;
    // Index 3 is the first letter of the name, past the two spaces and the dash. A space after the
    // name means that a value type follows it.
    const size_t space = line.find(' ', 3);
    // For "  -gen int" the space is at 6, which gives {"gen", true}. For "  -password" there is
    // none: npos - 3 is still a huge count, so substr runs to the end of the line and gives
    // {"password", false}.
    flags.emplace(line.substr(3, space - 3), space != std::string::npos);
  }
  return flags;
}

// Completion offers what the table says, so the table must say what the
// handlers parse.
TEST_F(KsTest, EachRowListsTheFlagsItsHandlerParses) {
  for (const Command& c : commands()) {
    // The helpers act on -h like on any word; list and trash take --json
    // as a plain word, with no flag set to list it.
    if (c.shown == Shown::kHidden || c.name == "list" || c.name == "trash") {
      continue;
    }
    SCOPED_TRACE(c.name);
    std::set<std::pair<std::string, bool>> want;
    for (const CommandFlag& f : c.flags) {
      // kText and kField both count as taking a value: the printed list tells whether a flag takes
      // one, not which words completion should offer.
      want.emplace(f.name, f.value != FlagValue::kNone);
    }
    // No vault is made in this test, so a handler with flags has to answer -h before it needs one.
    const Ran r = run({std::string(c.name), "-h"});
    // Equality checks both directions: a flag missing from the row fails, and so does one that the
    // handler does not parse.
    EXPECT_EQ(flagList(r.err), want) << r.err;
    // A row without flags only has to print no flag lines. Its handler may take -h as an ordinary
    // word, so its error is left open.
    if (!want.empty()) {
      EXPECT_TRUE(vault::Is(r.error, kHelpShown));
    }
  }
}

}  // namespace
}  // namespace ks
