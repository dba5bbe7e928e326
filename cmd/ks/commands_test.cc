/*
 * Runs whole ks commands and checks the error, the output and the prompts that a user would meet
 * before a command gets to its work. The tests follow the order in which a command can fail: wrong
 * words or values, flags that do not parse, then a missing vault file or a wrong master password.
 * Messages are compared word for word, so rewording one means changing it here too. Errors that a
 * handler returns leave err empty, while flag errors have already printed their text there.
 */
#include "cmd/ks/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/ks/test_support.h"
#include "internal/crypto/crypto.h"

namespace ks {
namespace {

using testing::KsTest;
using testing::Ran;

// A wrong number of words or a bad value ends a command before its vault is
// opened: nothing is asked for, so no prompt reaches standard error, and
// nothing is printed.
TEST_F(KsTest, UsageAndValueErrorsComeBeforeAnyPrompt) {
  // The vault has to exist: otherwise a command that opened it too early would fail for the
  // missing file and not show its prompt.
  makeVault();
  // With the variable set, the vault could be opened without a prompt, and a check that came too
  // late would go unnoticed.
  setEnv("KS_MASTER", std::nullopt);
  // Only the path is built and no file is created, so import and audit must report the failed open
  // before they ask for a password.
  const std::string missing = dir_.file("nosuch.csv");
  struct Case {
    Args words;
    std::string want;
  };
  // The numeric cases sit just past their limits: 65 words where 64 are allowed, a length of 4097
  // where 4096 is the most, and 86401 seconds, one more than a day.
  const Case cases[] = {
      {{"add"}, "usage: ks add NAME [flags]"},
      {{"add", "a", "b"}, "usage: ks add NAME [flags]"},
      {{"edit"}, "usage: ks edit NAME [flags]"},
      {{"get"}, "usage: ks get NAME|ID [--show]"},
      {{"history", "a", "b"}, "usage: ks history NAME|ID [--show]"},
      {{"rm"}, "usage: ks rm NAME|ID"},
      {{"restore", "a", "b"}, "usage: ks restore NAME|ID"},
      {{"import"}, "usage: ks import FILE"},
      {{"export", "x"},
       "usage: ks export [--format csv|json|keepass-xml] [--out FILE] "
       "[--history]"},
      {{"export", "--format", "xml"},
       "unknown export format \"xml\": use csv, json or keepass-xml"},
      {{"attach"}, "usage: ks attach --server URL [--register-code CODE]"},
      {{"attach", "--server", "https://u:p@s.test"},
       "the server URL holds a user name or password (user@ or "
       "user:password@): give the URL without them"},
      {{"audit", "x"}, "usage: ks audit [--hibp] [--hibp-file FILE] [--json]"},
      {{"audit", "--hibp", "--hibp-file", "f"},
       "--hibp and --hibp-file exclude each other"},
      {{"audit", "--hibp-file", missing},
       "open " + missing + ": no such file or directory"},
      {{"phrase", "six"}, "usage: ks phrase [WORDS]"},
      {{"phrase", "65"}, "a passphrase has 1 to 64 words, not 65"},
      {{"edit", "a", "--clear", "password"},
       "--clear: unknown field \"password\" (want user, url, notes, totp, "
       "fields or tags)"},
      {{"edit", "a", "--hidden-field", "s3cret"},
       "--hidden-field wants NAME=VALUE"},
      {{"add", "a", "--field", "=v"}, "--field wants NAME=VALUE"},
      {{"edit", "a", "--gen", "8", "--password"},
       "--gen, --phrase and --password exclude each other"},
      {{"add", "a", "--phrase", "3", "--gen", "8"},
       "--gen, --phrase and --password exclude each other"},
      {{"add", "a", "--phrase", "65"},
       "--phrase: a passphrase has 1 to 64 words, not 65"},
      {{"list", "--tag"}, "usage: ks list [--tag T]"},
      {{"find"}, "usage: ks find QUERY [--json]"},
      {{"otp", "a", "b"}, "usage: ks otp NAME|ID"},
      {{"copy"}, "usage: ks copy NAME|ID [--field F] [--clear SECONDS]"},
      {{"unlock", "a"}, "usage: ks unlock [--for DURATION] [--ssh]"},
      {{"completion", "tcsh"}, "usage: ks completion bash|zsh|fish"},
      {{"add", "a", "--gen", "4097"},
       "password length must be between 0 and 4096"},
      {{"gen", "-1"}, "password length must be between 0 and 4096"},
      {{"add", "a", "--totp", "otpauth://totp/x?secret=1"},
       "--totp: totp: secret is not Base32"},
      {{"get", "a", "--field", "pin"},
       "unknown field \"pin\" (want password, user, url, notes or otp)"},
      {{"get", "a", "--field", "user", "--json"},
       "--field and --json exclude each other"},
      {{"copy", "a", "--clear", "86401"}, "--clear must be 0 to 86400 seconds"},
      {{"unlock", "--for", "0"}, "--for must be a positive duration"},
      {{"unlock", "--for", "25h"}, "--for may be at most 24h"},
      {{"unlock", "--for", "1x"},
       "time: unknown unit \"x\" in duration \"1x\""},
      {{"init", "--email", "e", "--local", "--server", "http://s"},
       "need --email and exactly one of --server / --local"},
      {{"import", missing}, "open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The input is the right master password. A command that prompted too early would get past the
    // prompt and be caught by the prompt's text in r.err.
    const Ran r = run(c.words, "master\n");
    EXPECT_EQ(r.error.message(), c.want);
    // The message is in the returned error alone; a handler that also printed it would fail here.
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(KsTest, FlagErrorsPrintTheMessageAndTheFlagList) {
  // The flag comes after the positional "x" and is still parsed, since words and flags may be
  // mixed. No vault exists in this test, so the flag error has to come first.
  const Ran bad = run({"add", "x", "--gen", "abc"});
  EXPECT_TRUE(vault::Is(bad.error, kFlagError));
  EXPECT_EQ(bad.out, "");
  // Flags are listed by name, because FlagSet keeps them in an ordered map. On/off flags such as
  // -password show no type, and repeatable ones show "string" like plain text flags.
  EXPECT_EQ(bad.err,
            "invalid value \"abc\" for flag -gen: parse error\n"
            "Usage of add:\n"
            "  -clear string\n"
            "    \tempty user, url, notes, totp, fields or tags (repeatable)\n"
            "  -field string\n    \tset a field: NAME=VALUE (repeatable)\n"
            "  -gen int\n    \tgenerate password of this length\n"
            "  -hidden-field string\n"
            "    \tset a hidden field: NAME=VALUE (repeatable)\n"
            "  -name string\n    \tnew name of the entry\n"
            "  -notes string\n    \tnotes\n"
            "  -password\n"
            "    \task for the password, also when the entry has one\n"
            "  -phrase int\n"
            "    \tgenerate a passphrase of this many words\n"
            "  -tag string\n    \tadd a tag (repeatable)\n"
            "  -totp string\n"
            "    \tone-time password secret: otpauth:// URI or Base32\n"
            "  -untag string\n    \tremove a tag (repeatable)\n"
            "  -url string\n    \turl\n"
            "  -user string\n    \tusername\n");
  // The same list alone is the answer to -h, which is no error.
  const Ran help = run({"add", "-h"});
  EXPECT_TRUE(vault::Is(help.error, kHelpShown));
  // Cutting at "Usage of" drops the one message line, and what remains must be identical to the
  // help output.
  EXPECT_EQ(help.err, bad.err.substr(bad.err.find("Usage of")));
  struct Case {
    Args words;
    std::string firstLines;
  };
  // One case for each other way to fail: an unknown flag, a flag with its value missing, a bad
  // integer and a bad boolean. The last two use the --name=value form, where the value belongs to
  // the flag's own word.
  for (const Case& c : {
           Case{{"get", "a", "--nosuch"},
                "flag provided but not defined: -nosuch\nUsage of get:\n"},
           Case{{"init", "--email"},
                "flag needs an argument: -email\nUsage of init:\n"},
           Case{{"copy", "a", "--clear=soon"},
                "invalid value \"soon\" for flag -clear: parse error\n"
                "Usage of copy:\n"},
           Case{{"find", "--json=maybe", "a"},
                "invalid boolean value \"maybe\" for -json: parse error\n"
                "Usage of find:\n"},
       }) {
    SCOPED_TRACE(c.firstLines);
    const Ran r = run(c.words);
    EXPECT_TRUE(vault::Is(r.error, kFlagError));
    // Only the message and the header are compared, as the full list is checked above for add.
    EXPECT_TRUE(r.err.starts_with(c.firstLines)) << r.err;
  }
}

// KS_MASTER when set and not empty, else a prompt on standard error read
// from standard input; a missing file is reported before either.
TEST_F(KsTest, OpeningTheVault) {
  // This runs before makeVault(), while there is no file at path().
  const Ran none = run({"list"});
  EXPECT_EQ(none.error.message(),
            "no vault at " + path() + "; create one with 'ks init'");
  EXPECT_EQ(none.err, "");
  makeVault();
  const std::string wrong(vault::kDecryptionFailed.message());
  struct Case {
    // nullopt leaves the variable unset and "" sets it to nothing; both must lead to the prompt.
    std::optional<std::string> master;
    // What standard input holds. In the second case it is the right password while KS_MASTER is
    // wrong: the command must fail without falling back to a prompt.
    std::string input;
    std::string wantErr;  // "" when list succeeds
    std::string wantPrompt;
  };
  // "master\r\n" opens the vault because the trailing CR and LF are removed. An empty line and the
  // end of input both count as an empty password, reported only after the prompt was written.
  const Case cases[] = {
      {kMaster, "", "", ""},
      {"wrong", kMaster, wrong, ""},
      {std::nullopt, "master\n", "", "Master password: "},
      {"", "master\r\n", "", "Master password: "},
      {std::nullopt, "wrong\n", wrong, "Master password: "},
      {std::nullopt, "\n", "empty master password", "Master password: "},
      {std::nullopt, "", "empty master password", "Master password: "},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);  // the cases hold passwords
    // Set anew in each round, so no case inherits the variable from the one before.
    setEnv("KS_MASTER", cases[i].master);
    const Ran r = run({"list"}, cases[i].input);
    EXPECT_EQ(r.error.message(), cases[i].wantErr);
    // An exact match, so the prompt appears once, with no second try after a wrong password and no
    // line end after it, as the input is not a terminal.
    EXPECT_EQ(r.err, cases[i].wantPrompt);
  }
}

}  // namespace
}  // namespace ks
