#include "internal/ssh/askpass.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

extern char** environ;

namespace vault::ssh {
namespace {

constexpr std::string_view kPromptVariable = "SSH_ASKPASS_PROMPT=";
// An answer is a word; anything longer is not one we take.
constexpr size_t kMaxAnswer = 64;
// How often the asker's exit is looked for.
constexpr int kReapPollMs = 20;

// The environment for the asker: ours, with the prompt kind set.
std::vector<std::string> askpassEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(kPromptVariable)) continue;
    env.emplace_back(*e);
  }
  env.push_back(std::string(kPromptVariable) + "confirm");
  return env;
}

bool isYes(std::string answer) {
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) {
    answer.pop_back();
  }
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return answer.empty() || answer == "yes";
}

// Starts program with its output on a pipe; the pid and the pipe's read
// end, or nullopt when it cannot be started.
std::optional<std::pair<pid_t, int>> start(const std::string& program,
                                           std::string_view prompt) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string promptArg(prompt);
  std::vector<std::string> env = askpassEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()),
                  const_cast<char*>(promptArg.c_str()), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv,
                                envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  return std::make_pair(pid, out[0]);
}

}  // namespace

std::string AskpassProgram(const GetEnv& env) {
  const char* askpass = env("SSH_ASKPASS");
  if (askpass != nullptr && askpass[0] != '\0') return askpass;
  return "/usr/bin/ssh-askpass";
}

bool ConfirmWithAskpass(const std::string& program, std::string_view prompt,
                        std::chrono::milliseconds timeout) {
  const auto started = start(program, prompt);
  if (!started) return false;
  const pid_t pid = started->first;
  const int fd = started->second;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  bool open = true;
  auto readSome = [&](int waitMs) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char buf[kMaxAnswer + 1];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0 && answer.size() <= kMaxAnswer) answer.append(buf, n);
    if (n == 0 || (n < 0 && errno != EINTR)) open = false;
    return n > 0;
  };
  std::optional<int> status;
  while (!status) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll cannot watch for the exit itself, and a child of the asker may
    // hold its output open after it ends: look at both every little while.
    const int wait =
        static_cast<int>(std::min<int64_t>(left.count(), kReapPollMs));
    if (open) {
      readSome(wait);
    } else {
      ::poll(nullptr, 0, wait);
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
  }
  // What it wrote just before it ended may still be in the pipe; a few
  // reads hold more than any answer taken.
  for (int i = 0; i < 4 && status && open && readSome(0); ++i) {
  }
  ::close(fd);
  if (!status) {
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
         answer.size() <= kMaxAnswer && isYes(std::move(answer));
}

ConfirmFn AskpassConfirm(std::string program,
                         std::chrono::milliseconds timeout) {
  return [program = std::move(program), timeout](const AgentIdentity& key) {
    return ConfirmWithAskpass(program, ConfirmPrompt(key), timeout);
  };
}

}  // namespace vault::ssh
