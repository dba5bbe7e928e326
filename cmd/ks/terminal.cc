// Terminal input and the vault path: prompts read a console without echo
// (through the platform's console layer) and a pipe line by line.
#include <optional>
#include <string>

#include "cmd/ks/commands.h"
#include "internal/agent/open_vault.h"
#include "internal/base/context.h"
#include "internal/base/unicode.h"
#include "internal/base/warning.h"
#include "internal/port/console.h"
#include "internal/port/descriptor.h"
#include "internal/port/disk_file.h"
#include "internal/port/paths.h"

namespace ks {
namespace {

using vault::SecretBytes;

// Lines longer than this still work; the buffer then grows and leaves an
// unwiped copy behind, which no real password reaches.
constexpr size_t kLineReserve = 4096;

// Reads up to and including the first line feed, one byte at a time, so
// nothing beyond this line is taken from a pipe: a later prompt of the same
// run reads the next line. A read error counts as the end of the input.
std::string readLineRaw(int fd) {
  std::string line;
  line.reserve(kLineReserve);
  char c;
  while (vault::ReadFd(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void trimLineEnd(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

}  // namespace

std::string shown(const Io& io, std::string_view value) {
  return io.terminal ? vault::EscapeControls(value) : std::string(value);
}

std::string getEnv(const Io& io, const char* name) {
  const char* v = io.env(name);
  return v == nullptr ? "" : v;
}

std::string vaultPath(const Io& io) { return vault::VaultPath(io.env); }

vault::VaultOptions vaultOptions(const Io& io) {
  vault::VaultOptions options;
  options.lockWait = vault::ScaledLimit(options.lockWait, io.limitScale);
  options.warn = vault::WarningLines(io.err);
  return options;
}

Result<SecretBytes> prompt(Io& io, std::string_view text) {
  io.err << text << std::flush;
  if (vault::IsConsole(io.inFd)) {
    Result<SecretBytes> typed = vault::ReadHiddenLine(io.inFd);
    io.err << "\n" << std::flush;
    return typed;
  }
  std::string line = readLineRaw(io.inFd);
  trimLineEnd(line);
  SecretBytes out(line);
  vault::WipeString(line);
  return out;
}

namespace {

// askMaster when the variable does not give the password.
Result<SecretBytes> promptMaster(Io& io, std::string_view promptText,
                                 bool confirm) {
  Result<SecretBytes> pw = prompt(io, promptText);
  if (!pw.ok()) return pw.error();
  if (confirm) {
    Result<SecretBytes> again = prompt(io, "Repeat: ");
    if (!again.ok()) return again.error();
    if (pw->Reveal() != again->Reveal())
      return vault::Errorf("passwords differ");
  }
  if (pw->empty()) return vault::Errorf("empty master password");
  return pw;
}

}  // namespace

Result<SecretBytes> askMaster(Io& io, const char* env,
                              std::string_view promptText, bool confirm) {
  std::string fromEnv = getEnv(io, env);
  if (!fromEnv.empty()) {
    SecretBytes s(fromEnv);
    vault::WipeString(fromEnv);
    return s;
  }
  return promptMaster(io, promptText, confirm);
}

bool offline(const Io& io) { return getEnv(io, "KS_OFFLINE") == "1"; }

namespace {

// Said before any password is asked for: typing one for a file that is not
// there helps no one.
Error missingVault(const std::string& path) {
  Result<std::optional<vault::FileIdentity>> st = vault::StatFile(path);
  if (st.ok() && !*st) {
    return vault::Errorf("no vault at %s; create one with 'ks init'", path);
  }
  return Error();
}

Result<vault::Vault> openAt(Io& io, const std::string& path) {
  Result<SecretBytes> master =
      askMaster(io, "KS_MASTER", "Master password: ", false);
  if (!master.ok()) return master.error();
  return vault::Open(path, master->Reveal(), vaultOptions(io));
}

}  // namespace

Result<vault::Vault> open(Io& io) {
  const std::string path = vaultPath(io);
  Error missing = missingVault(path);
  if (missing) return missing;
  return vault::OpenVault(
      path, io.env,
      [&io] { return promptMaster(io, "Master password: ", false); },
      [&io](const Error& err) {
        io.err << "warning: not using the agent: " << err.message() << "\n";
      },
      vaultOptions(io));
}

Result<vault::Vault> openWithMaster(Io& io) {
  const std::string path = vaultPath(io);
  Error missing = missingVault(path);
  if (missing) return missing;
  return openAt(io, path);
}

Result<SecretBytes> readAllInput(int fd) {
  // Far more than any key hand-over or password; reserved up front so no
  // unwiped copy is left behind by growth.
  constexpr size_t kLimit = 1 << 16;
  std::string data;
  data.reserve(kLimit);
  char c;
  while (data.size() < kLimit && vault::ReadFd(fd, &c, 1) == 1) {
    data.push_back(c);
  }
  SecretBytes out(data);
  vault::WipeString(data);
  return out;
}

}  // namespace ks
