// What the SSH tests share: the fixture keys in testdata/ (made by
// ssh-keygen) and running OpenSSH's programs. Test-only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ssh/key.h"

namespace vault::ssh::testing {

// The passphrase of every protected fixture.
inline constexpr std::string_view kFixturePassphrase = "correct horse";

// The path and the bytes of testdata/<name>.
std::string FixturePath(std::string_view name);
std::string Fixture(std::string_view name);
// The key pair of a fixture file, opened with kFixturePassphrase when it
// asks; a failed assertion (and an empty pair) when it cannot be read.
KeyPair FixtureKey(std::string_view name);

// An environment for OpenSSH's programs that keeps them off the real home
// directory: HOME=home, PATH, and the extra NAME=value entries.
std::vector<std::string> ToolEnv(const std::string& home,
                                 std::vector<std::string> extra = {});

struct RunResult {
  int status = -1;  // the exit status; -1 when it could not run or died
  std::string out;  // standard output and standard error together
};
// Runs argv[0] (looked up on PATH) with env and input on its standard
// input, and waits for it; one that runs for minutes is killed, so that a
// test fails instead of hanging.
RunResult RunTool(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env,
                  std::string_view input = "");

// A program running beside the test (sshd), killed when the object dies.
class Background {
 public:
  Background(const std::vector<std::string>& argv,
             const std::vector<std::string>& env);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Reads its output until a whole line holding text appears after the
  // lines already returned, and returns it; "" when the program ends or
  // the time passes first. All it has printed is in output().
  std::string WaitForLine(std::string_view text, std::chrono::seconds limit);
  const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  size_t seen_ = 0;  // where the lines not yet returned start
};

}  // namespace vault::ssh::testing
