/*
 * Runs small shell scripts as real askpass programs and checks how their exit status, output and
 * running time become a yes or a no. The later tests check which program is chosen, and then the
 * whole path from a sign request through AgentHandler and AskpassConfirm to the script and back.
 */
#include "internal/ssh/askpass.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/ssh/signature.h"
#include "internal/ssh/test_support.h"
#include "internal/ssh/wire_internal.h"
#include "internal/vault/testutil.h"

namespace vault::ssh {
namespace {

using vault::testing::TempDir;

// A shell script in dir that runs body.
std::string script(const TempDir& dir, const std::string& name,
                   const std::string& body) {
  const std::string path = dir.file(name);
  vault::testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  // The file is started directly by its path, so it needs the execute bit.
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
  return path;
}

TEST(ConfirmWithAskpass, TakesOnlyAClearYes) {
  const TempDir dir;
  struct Case {
    const char* body;
    bool want;
  };
  // A yes needs exit status 0 and either no output or "yes", so "echo yes; exit 3" is a no. The
  // 1000 zero bytes go past the 64 an answer may have. The background sleep keeps the pipe open
  // for 3 seconds, past the 2-second timeout, so that case passes only if the script's own exit is
  // noticed without waiting for the end of its output.
  for (const Case& c : {
           Case{"exit 0", true}, Case{"echo yes", true},
           Case{"printf YES", true}, Case{"printf 'yes\\r\\n'", true},
           Case{"echo no", false}, Case{"echo yess", false},
           Case{"exit 1", false}, Case{"echo yes; exit 3", false},
           Case{"kill -9 $$", false}, Case{"head -c 1000 /dev/zero", false},
           Case{"exec sleep 30", false},      // never answers: killed
           Case{"sleep 3 & echo yes", true},  // answers, output held open
       }) {
    SCOPED_TRACE(c.body);
    const std::string program = script(dir, "askpass", c.body);
    EXPECT_EQ(ConfirmWithAskpass(program, "ok?", std::chrono::seconds(2)),
              c.want);
  }
  // A program that cannot be started is a no, not an error.
  EXPECT_FALSE(
      ConfirmWithAskpass(dir.file("missing"), "ok?", std::chrono::seconds(2)));
}

TEST(ConfirmWithAskpass, GivesThePromptAndAsksForAYesOrNo) {
  const TempDir dir;
  const std::string seen = dir.file("seen");
  // Writes to the file and prints nothing, which with status 0 is a yes.
  const std::string program =
      script(dir, "askpass",
             "printf '%s|%s' \"$1\" \"$SSH_ASKPASS_PROMPT\" > '" + seen + "'");
  ::setenv("SSH_ASKPASS_PROMPT", "passphrase", 1);
  // The variable is already set to another value here, so the script sees "confirm" only if the
  // old entry is replaced.
  EXPECT_TRUE(ConfirmWithAskpass(program, "Allow it?\nSure.",
                                 std::chrono::seconds(10)));
  ::unsetenv("SSH_ASKPASS_PROMPT");
  EXPECT_EQ(vault::testing::ReadFile(seen), "Allow it?\nSure.|confirm");
}

TEST(AskpassProgram, IsTheEnvironmentsElseTheDefault) {
  auto env = [](const char* value) -> GetEnv {
    return [value](const char* name) {
      return std::string_view(name) == "SSH_ASKPASS" ? value : nullptr;
    };
  };
  EXPECT_EQ(AskpassProgram(env("/opt/ask")), "/opt/ask");
  // Set but empty counts as unset.
  EXPECT_EQ(AskpassProgram(env("")), "/usr/bin/ssh-askpass");
  EXPECT_EQ(AskpassProgram(env(nullptr)), "/usr/bin/ssh-askpass");
}

// The handler, asking through a real askpass program: one that says no
// costs the signature, one that says yes gives it, and the user is shown
// which key is asking.
TEST(AskpassConfirm, DecidesEachSignature) {
  const TempDir dir;
  const std::string seen = dir.file("seen");
  Result<AgentIdentity> id = AgentIdentityOf(testing::FixtureKey("ed25519.key"),
                                             Confirmation::kEachUse);
  ASSERT_TRUE(id.ok());
  // Pushing moves the identity in, where a braced list would copy it; the lambda lets the finished
  // vector be const.
  const std::vector<AgentIdentity> keys = [&] {
    std::vector<AgentIdentity> v;
    v.push_back(std::move(*id));
    return v;
  }();
  // Both handlers get this same request, so only the script's answer can make their replies
  // differ.
  const std::string request = writeWire([&](wireWriter& w) {
    w.byte(kAgentcSignRequest);
    w.string(keys[0].Public.Blob);
    w.string("data");
    w.u32(0);
  });
  const AgentHandler no(keys, AskpassConfirm(script(dir, "no", "exit 1")));
  EXPECT_EQ(no.Handle(request), std::string(1, kAgentFailure));
  const AgentHandler yes(
      keys, AskpassConfirm(script(dir, "yes", "printf '%s' \"$1\" > " + seen)));
  EXPECT_EQ(yes.Handle(request)[0], static_cast<char>(kAgentSignResponse));
  // printf adds no newline, so the file holds exactly the argument the script was given.
  EXPECT_EQ(vault::testing::ReadFile(seen), ConfirmPrompt(keys[0]));
}

}  // namespace
}  // namespace vault::ssh
