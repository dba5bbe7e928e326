// Asking the user to confirm a signature through an askpass program, as
// ssh-agent does for keys added with ssh-add -c: $SSH_ASKPASS shows the
// question (a desktop dialog, usually) and its exit status is the answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/port/paths.h"
#include "internal/ssh/agent_protocol.h"

namespace vault::ssh {

// How long a question waits for the user before it counts as a no.
inline constexpr std::chrono::seconds kConfirmTimeout{60};

// The asker: $SSH_ASKPASS when set and not empty, else the ssh-askpass
// that Debian's package of that name installs. On Windows, which has none,
// $SSH_ASKPASS or nothing (""), which never says yes.
std::string AskpassProgram(const GetEnv& env);

// Runs program with prompt as its one argument, this process's environment
// plus SSH_ASKPASS_PROMPT=confirm (which asks for a yes/no dialog rather
// than a passphrase field), standard input from /dev/null. Yes when it
// exits with status 0 having printed nothing or "yes" (any case, with or
// without a line end); no when it cannot be started, fails, prints
// anything else, or is still running after timeout, when it is killed.
bool ConfirmWithAskpass(const std::string& program, std::string_view prompt,
                        std::chrono::milliseconds timeout);

// A ConfirmFn that asks so with ConfirmPrompt's question.
ConfirmFn AskpassConfirm(std::string program,
                         std::chrono::milliseconds timeout = kConfirmTimeout);

}  // namespace vault::ssh
