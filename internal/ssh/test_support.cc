/*
 * Loads fixtures and runs external programs for the SSH tests. RunTool and Background both start a
 * child through spawn and collect its output with readMore, which is bounded by a deadline, and
 * reap fetches the exit status. RunTool does all of this in one call, while Background keeps the
 * child and its unread output between calls and ends it in the destructor. Most failures are
 * reported as test failures, and the helpers then return a usable fallback value.
 */
#include "internal/ssh/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "internal/ssh/key_file.h"
#include "internal/vault/testutil.h"

namespace vault::ssh::testing {
namespace {

// Far beyond what any tool here needs: only a hang gets near it.
constexpr std::chrono::minutes kRunLimit{3};

// A plain holder that closes nothing itself: whoever receives it must close the descriptors and
// reap pid.
struct spawned {
  pid_t pid;
  int out;  // read end of its standard output and error
  int in;   // write end of its standard input, or -1
};

std::optional<spawned> spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env,
                             bool withInput) {
  int out[2];
  int in[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes onto
  // 0, 1 and 2 lose that flag, so they are what the child keeps. A child that inherited the write
  // end of its own input would never see that input end.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (withInput && ::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (withInput) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // posix_spawnp takes pointers to mutable chars, so the strings are copied first. The copies are
  // not resized after their pointers are taken, which keeps argp and envp valid.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = env;
  std::vector<char*> argp, envp;
  for (std::string& a : args) argp.push_back(a.data());
  for (std::string& e : envs) envp.push_back(e.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  // The tools are looked up on the test's own PATH.
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(),
                                 envp.data());
  // The parent now gives up its copies of the child's ends. While it held out[1] open, reading
  // out[0] could never report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (withInput) ::close(in[0]);
  if (err != 0) {
    ::close(out[0]);
    if (withInput) ::close(in[1]);
    return std::nullopt;
  }
  return spawned{pid, out[0], withInput ? in[1] : -1};
}

// Appends what fd has to out, waiting for it until the deadline.
enum class readResult { kData, kEnd, kTimeout };
readResult readMore(int fd, std::string& out,
                    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out afresh on each turn, so interrupted waits do not extend the deadline. Less than a
    // whole millisecond left rounds down to 0 and counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return readResult::kTimeout;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed; a read error other than EINTR is treated as the
    // end as well.
    if (n <= 0) return readResult::kEnd;
    out.append(buf, static_cast<size_t>(n));
    return readResult::kData;
  }
}

// Waits without a time limit, retrying when a signal interrupts it. A child that exits with 3
// gives 3; one killed by a signal gives -1.
int reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

std::string FixturePath(std::string_view name) {
  return std::string(KS_SSH_TESTDATA) + "/" + std::string(name);
}

std::string Fixture(std::string_view name) {
  const std::string text = vault::testing::ReadFile(FixturePath(name));
  EXPECT_FALSE(text.empty()) << "no fixture " << name;
  return text;
}

KeyPair FixtureKey(std::string_view name) {
  Result<KeyPair> key = ReadPrivateKeyFile(
      Fixture(name),
      []() -> Result<SecretBytes> { return SecretBytes(kFixturePassphrase); });
  EXPECT_TRUE(key.ok()) << name << ": " << key.error().message();
  if (!key.ok()) return KeyPair{};
  return std::move(*key);
}

std::vector<std::string> ToolEnv(const std::string& home,
                                 std::vector<std::string> extra) {
  const char* path = std::getenv("PATH");
  extra.push_back("HOME=" + home);
  extra.push_back(std::string("PATH=") +
                  (path != nullptr ? path : "/usr/bin:/bin"));
  return extra;
}

RunResult RunTool(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, std::string_view input) {
  const std::optional<spawned> p = spawn(argv, env, true);
  if (!p) return {-1, "cannot start " + argv[0]};
  // The inputs here are far below a pipe's capacity, so writing them all
  // before reading cannot block.
  if (!input.empty() && ::write(p->in, input.data(), input.size()) !=
                            static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "cannot write the input of " << argv[0];
  }
  ::close(p->in);
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  readResult got;
  // The output is drained before the child is reaped: a child blocked on a full pipe would not
  // exit, and waiting for it first would hang.
  while ((got = readMore(p->out, r.out, deadline)) == readResult::kData) {
  }
  // A killed child is still reaped below, and its status then comes out as -1.
  if (got == readResult::kTimeout) {
    ::kill(p->pid, SIGKILL);
    ADD_FAILURE() << argv[0] << " did not finish";
  }
  ::close(p->out);
  r.status = reap(p->pid);
  return r;
}

Background::Background(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) {
  const std::optional<spawned> p = spawn(argv, env, false);
  if (!p) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return;
  }
  pid_ = p->pid;
  fd_ = p->out;
}

Background::~Background() {
  // The check matters after a failed start, when pid_ is still -1: kill with -1 signals every
  // process the caller may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    reap(pid_);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string Background::WaitForLine(std::string_view text,
                                    std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // With out_ "a\nready x\n", seen_ 0 and text "ready", at is 2, end is 9 and from is 2. The
    // result is "ready x" and seen_ becomes 10. A match whose newline has not arrived yet leaves
    // end at npos, so more is read.
    const size_t at = out_.find(text, seen_);
    const size_t end =
        at == std::string::npos ? at : out_.find('\n', at + text.size());
    if (end != std::string::npos) {
      const size_t start = out_.rfind('\n', at);
      const size_t from =
          start == std::string::npos || start < seen_ ? seen_ : start + 1;
      seen_ = end + 1;
      return out_.substr(from, end - from);
    }
    // out_ and seen_ survive a timeout, so a later call can still find a line that was only partly
    // read.
    if (fd_ < 0 || readMore(fd_, out_, deadline) != readResult::kData) {
      return "";
    }
  }
}

}  // namespace vault::ssh::testing
