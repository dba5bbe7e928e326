// The line ks prints for a shell to find the agent's SSH keys: a POSIX
// shell's assignment and export.
#include <algorithm>
#include <string>
#include <string_view>

#include "cmd/ks/commands.h"

namespace ks {
namespace {

// Characters a shell takes as they are in a word.
bool shellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("/._-+:@%,=").find(c) != std::string_view::npos;
}

}  // namespace

std::string SshAuthSockLine(std::string_view socketPath) {
  std::string word;
  if (std::all_of(socketPath.begin(), socketPath.end(), shellSafe)) {
    word = socketPath;
  } else {
    word = "'";
    for (char c : socketPath)
      word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    word += "'";
  }
  return "SSH_AUTH_SOCK=" + word + "; export SSH_AUTH_SOCK;\n";
}

}  // namespace ks
