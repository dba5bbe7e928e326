// Asking through an askpass program on Windows, which has no ssh-askpass
// of its own: only $SSH_ASKPASS asks, started through the platform's
// processes with SSH_ASKPASS_PROMPT=confirm; without it every question
// counts as a no.
#include "internal/ssh/askpass.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/port/process.h"

namespace vault::ssh {
namespace {

// An answer is a word; anything longer is not one we take.
constexpr size_t kMaxAnswer = 64;

bool isYes(std::string answer) {
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) {
    answer.pop_back();
  }
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return answer.empty() || answer == "yes";
}

}  // namespace

std::string AskpassProgram(const GetEnv& env) {
  const char* askpass = env("SSH_ASKPASS");
  return askpass != nullptr ? askpass : "";
}

bool ConfirmWithAskpass(const std::string& program, std::string_view prompt,
                        std::chrono::milliseconds timeout) {
  if (program.empty()) return false;
  // The asker inherits this process's environment; only the agent asks,
  // and asks nothing else.
  ::SetEnvironmentVariableW(L"SSH_ASKPASS_PROMPT", L"confirm");
  Result<ToolResult> r =
      RunTool({program, std::string(prompt)}, "", Capture::kStdout, timeout);
  return r.ok() && r->status == 0 && r->out.size() <= kMaxAnswer &&
         isYes(std::string(r->out.Reveal()));
}

ConfirmFn AskpassConfirm(std::string program,
                         std::chrono::milliseconds timeout) {
  return [program = std::move(program), timeout](const AgentIdentity& key) {
    return ConfirmWithAskpass(program, ConfirmPrompt(key), timeout);
  };
}

}  // namespace vault::ssh
