// The line ks prints for a shell to find the agent's SSH keys on Windows:
// PowerShell's assignment (`ks ssh env | Invoke-Expression`), which sets
// SSH_AUTH_SOCK to the agent's pipe for Windows's OpenSSH.
#include <string>
#include <string_view>

#include "cmd/ks/commands.h"

namespace ks {

std::string SshAuthSockLine(std::string_view socketPath) {
  std::string word = "'";
  for (char c : socketPath)
    word += c == '\'' ? std::string("''") : std::string(1, c);
  return "$env:SSH_AUTH_SOCK = " + word + "'\n";
}

}  // namespace ks
