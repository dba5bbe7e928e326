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

using vault::SecretString;

// Room for any password, so that a line is read without a copy; a longer
// one grows the buffer, which wipes what it outgrows.
constexpr size_t kLineReserve = 4096;

// Reads up to and including the first line feed, one byte at a time, so
// nothing beyond this line is taken from a pipe: a later prompt of the same
// run reads the next line. A read error counts as the end of the input.
SecretString readLineRaw(int fd) {
  SecretString line = SecretString::WithCapacity(kLineReserve);
  char c;
  while (vault::ReadFd(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void trimLineEnd(SecretString& s) {
  while (!s.empty() &&
         (s.Reveal().back() == '\n' || s.Reveal().back() == '\r')) {
    s.pop_back();
  }
}

}  // namespace

std::string shown(const Io& io, std::string_view value) {
  return io.terminal ? vault::EscapeControls(value) : std::string(value);
}

void appendShown(SecretString& out, const Io& io, std::string_view value) {
  if (io.terminal) {
    vault::AppendEscapedControls(out, value);
  } else {
    out.append(value);
  }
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

Result<SecretString> prompt(Io& io, std::string_view text) {
  io.err << text << std::flush;
  if (vault::IsConsole(io.inFd)) {
    Result<SecretString> typed = vault::ReadHiddenLine(io.inFd);
    io.err << "\n" << std::flush;
    return typed;
  }
  SecretString line = readLineRaw(io.inFd);
  trimLineEnd(line);
  return line;
}

namespace {

// askMaster when the variable does not give the password.
Result<SecretString> promptMaster(Io& io, std::string_view promptText,
                                  bool confirm) {
  Result<SecretString> pw = prompt(io, promptText);
  if (!pw.ok()) return pw.error();
  if (confirm) {
    Result<SecretString> again = prompt(io, "Repeat: ");
    if (!again.ok()) return again.error();
    if (*pw != *again) return vault::Errorf("passwords differ");
  }
  if (pw->empty()) return vault::Errorf("empty master password");
  return pw;
}

}  // namespace

Result<SecretString> askMaster(Io& io, const char* env,
                               std::string_view promptText, bool confirm) {
  // Read as it stands in the environment, which holds it in any case.
  const char* fromEnv = io.env(env);
  if (fromEnv != nullptr && *fromEnv != '\0') return SecretString(fromEnv);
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
  Result<SecretString> master =
      askMaster(io, "KS_MASTER", "Master password: ", false);
  if (!master.ok()) return master.error();
  return vault::Open(path, master->Reveal(), vaultOptions(io));
}

}  // namespace

Result<vault::Vault> open(Io& io, Purpose purpose) {
  const std::string path = vaultPath(io);
  Error missing = missingVault(path);
  if (missing) return missing;
  vault::VaultOptions options = vaultOptions(io);
  options.writeAhead = purpose == Purpose::kChange;
  return vault::OpenVault(
      path, io.env,
      [&io] { return promptMaster(io, "Master password: ", false); },
      [&io](const Error& err) {
        io.err << "warning: not using the agent: " << err.message() << "\n";
      },
      options);
}

Result<vault::Vault> openWithMaster(Io& io) {
  const std::string path = vaultPath(io);
  Error missing = missingVault(path);
  if (missing) return missing;
  return openAt(io, path);
}

Result<SecretString> readAllInput(int fd) {
  // Far more than any key hand-over or password.
  constexpr size_t kLimit = 1 << 16;
  SecretString data;
  char c;
  while (data.size() < kLimit && vault::ReadFd(fd, &c, 1) == 1) {
    data.push_back(c);
  }
  return data;
}

}  // namespace ks
