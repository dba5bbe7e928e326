/*
 * Runs real programs through RunChild and checks what the child sees and what comes back. runSh
 * wraps a script as sh -c, turns plain strings into secret entries and gathers both output
 * streams; the last test calls RunChild directly, with no sink, because unpiped output never
 * reaches one.
 */
#include "internal/port/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vault {
namespace {

struct ran {
  Result<int> status;
  std::string out;
  std::string err;
};

ran runSh(const std::string& script, const std::vector<std::string>& env,
          ChildOutput output = ChildOutput::kPiped) {
  // ChildStart keeps only a span over these entries, so they must outlive the RunChild call.
  std::vector<SecretBytes> entries;
  for (const std::string& e : env) entries.emplace_back(e);
  ran r{0, "", ""};
  r.status = RunChild({{"sh", "-c", script}, entries, output},
                      [&r](int stream, std::string_view bytes) {
                        (stream == 1 ? r.out : r.err).append(bytes);
                      });
  return r;
}

TEST(RunChild, GivesTheChildExactlyItsEnvironment) {
  const ran r = runSh("env; echo oops >&2",
                      {"PATH=/usr/bin:/bin", "TOKEN=a value with spaces"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(*r.status, 0);
  // sh adds PWD (and may add SHLVL and _) of its own; nothing else comes.
  std::vector<std::string> lines;
  // Takes only lines ended by a line feed: "A=1\nB=2\n" gives feeds at 3 and 7, then the search
  // from 8 finds none.
  for (size_t at = 0, lf; (lf = r.out.find('\n', at)) != std::string::npos;
       at = lf + 1) {
    const std::string line = r.out.substr(at, lf - at);
    if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") &&
        !line.starts_with("_=")) {
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"PATH=/usr/bin:/bin",
                                             "TOKEN=a value with spaces"}));
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunChild, ReportsTheStatusAsAShellDoes) {
  struct Case {
    const char* script;
    int want;
  };
  // $$ is the shell's own process id, so the shell itself dies by the signal, giving 143 and 137.
  for (const Case& c :
       {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -TERM $$", 128 + 15},
        Case{"kill -KILL $$", 128 + 9}}) {
    SCOPED_TRACE(c.script);
    const ran r =
        runSh(c.script, {"PATH=/usr/bin:/bin"}, ChildOutput::kInherited);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_EQ(*r.status, c.want);
  }
}

TEST(RunChild, SaysWhenTheProgramCannotRun) {
  std::vector<SecretBytes> env;
  env.emplace_back(std::string_view("PATH=/nonexistent"));
  Result<int> missing = RunChild({{"sh"}, env}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "sh: command not found");
  // The slash skips the PATH search, so this error comes from execve in the child, whose errno
  // returns through a pipe.
  Result<int> notProgram = RunChild({{"/etc/passwd"}, env}, nullptr);
  ASSERT_FALSE(notProgram.ok());
  EXPECT_EQ(notProgram.error().message(), "/etc/passwd: permission denied");
}

}  // namespace
}  // namespace vault
