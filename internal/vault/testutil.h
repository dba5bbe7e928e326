// Test fixtures: temporary directories and cheap vaults. Test-only: linked
// into test binaries, fuzzers and benches, never into a program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/port/platform.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_internal.h"

namespace vault::testing {

// A fresh directory under TMPDIR, removed with everything in it when the
// object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Key-derivation costs for tests: one pass over 64 KiB in one lane. Pass
// them to the forms of Create and ChangeMaster that take costs
// (vault_internal.h, internal/sync/account.h). Header-only, like everything
// here the fuzzers use, since they build without GoogleTest.
inline constexpr KdfCosts kCheapKdf{1, 64, 1};

// Collects the warnings of what it is the sink of. It must outlive them.
class WarningCapture {
 public:
  WarningCapture() = default;
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;
  WarningSink sink() {
    return [this](std::string_view message) { lines_.emplace_back(message); };
  }
  // options with this capture as their sink.
  VaultOptions into(VaultOptions options = {}) {
    options.warn = sink();
    return options;
  }
  std::vector<std::string>& lines() { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// A new local-only vault (cheap costs) at dir/vault.json; asserts success.
Vault NewVault(const TempDir& dir, const std::string& master = "master",
               const std::string& server = "",
               const VaultOptions& options = {});

// What Histories writes of each version: its time (to the nanosecond)
// before its item, and every version or only the newest.
enum class Times { kLeftOut, kShown };
enum class Versions { kEvery, kNewest };

// Every live entry, in the order latest gives them, as its versions' item
// JSON, oldest first: what two vaults must agree on to hold the same
// entries, whatever their ids. A vault that cannot list them fails the
// test.
std::vector<std::vector<std::string>> Histories(
    const Vault& v, Times times, Versions versions = Versions::kEvery);

// A new directory under TMPDIR (else the system's temporary directory)
// whose name starts with prefix, 0700 where there are permission bits; ""
// on failure.
std::string MakeTempDir(const std::string& prefix);
// Creates one directory, 0700 where there are permission bits.
bool MakeDir(const std::string& path);
// The permission bits of path; nullopt where the system has none (Windows,
// where files get the access rules of their directory) or on failure.
std::optional<unsigned> ModeBits(const std::string& path);
inline constexpr bool kHasModeBits = !kIsWindows;

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace vault::testing
