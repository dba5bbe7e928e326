// The browser commands on Windows. A manifest's path must name an
// executable there, so the browser starts ks.exe itself, with the caller's
// origin and --parent-window=N (Chromium, Chrome, Edge) or the manifest's
// path and the extension's id (Firefox), rather than a wrapper that adds
// the command word. browser install writes each browser's manifest and
// the key under HKEY_CURRENT_USER whose default value names it, which is
// where browsers look on Windows; uninstall removes both.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/browser_manifest.h"
#include "cmd/ks/commands.h"
#include "cmd/ks/ks_version.h"
#include "internal/browser/agent_vault.h"
#include "internal/browser/host.h"
#include "internal/port/descriptor.h"
#include "internal/port/disk_file.h"
#include "internal/port/paths.h"
#include "internal/port/process.h"
#include "internal/port/registry.h"
#include "internal/sync/session.h"

namespace ks {
namespace {

using vault::Errorf;

// One browser: its name for --browser, the key that names its manifest
// (under HKEY_CURRENT_USER) and which manifest it reads.
struct browserKind {
  std::string_view name;
  std::string_view key;
  bool chromium;
};
constexpr browserKind kBrowsers[] = {
    {"chromium", "Software\\Chromium\\NativeMessagingHosts\\dev.kestrava.ks",
     true},
    {"chrome",
     "Software\\Google\\Chrome\\NativeMessagingHosts\\dev.kestrava.ks", true},
    {"edge", "Software\\Microsoft\\Edge\\NativeMessagingHosts\\dev.kestrava.ks",
     true},
    {"firefox", "Software\\Mozilla\\NativeMessagingHosts\\dev.kestrava.ks",
     false},
};

// Where install keeps the KS_VAULT it was given, for the host to open: a
// browser starts it with the browser's own environment, and a manifest
// can pass none.
constexpr std::string_view kSettingsKey = "Software\\Kestrava\\BrowserHost";
constexpr std::string_view kVaultValue = "Vault";

int64_t readInput(char* buf, size_t n) { return vault::ReadFd(0, buf, n); }

bool writeOutput(const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t put = vault::WriteFd(1, buf, n);
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The folder of a browser's manifest when --dir names none: under the
// user's local application data, one for each browser.
Result<std::string> folderOf(const Io& io, const browserKind& b) {
  std::string base = getEnv(io, "LOCALAPPDATA");
  if (base.empty()) {
    const std::string home = vault::HomeDir(io.env);
    if (home.empty()) {
      return Errorf("no folder for the manifests: LOCALAPPDATA is not set");
    }
    base = home + "\\AppData\\Local";
  }
  return base + "\\Kestrava\\NativeMessagingHosts\\" + std::string(b.name);
}

// The vault the host opens: KS_VAULT when the browser's environment has
// one, else the one install was given, else the default.
Result<std::string> hostVault(const Io& io) {
  if (!getEnv(io, "KS_VAULT").empty()) return vaultPath(io);
  Result<std::optional<std::string>> kept =
      vault::UserRegistryText(kSettingsKey, kVaultValue);
  if (!kept.ok()) return kept.error();
  return kept->value_or(vaultPath(io));
}

// KS_VAULT as install found it, kept for the host; no setting without it,
// as the other systems' wrapper names no vault then.
Error keepVault(const Io& io) {
  const std::string given = getEnv(io, "KS_VAULT");
  if (given.empty()) {
    Result<bool> removed = vault::DeleteUserRegistryKey(kSettingsKey);
    return removed.ok() ? vault::Error() : removed.error();
  }
  Result<std::string> absolute = vault::CanonicalPath(given);
  return vault::SetUserRegistryText(kSettingsKey, kVaultValue,
                                    absolute.ok() ? *absolute : given);
}

struct target {
  const browserKind* browser;
  std::string file;
  bool defaultFolder;
};
FlagSet browserFlags(const std::string& name) {
  FlagSet fs(name);
  fs.Text("browser", "all", "chromium, chrome, edge, firefox or all");
  fs.Text("dir", "", "write the manifest into this folder instead");
  return fs;
}

Result<std::vector<target>> targets(Io& io, const std::string& command,
                                    const Args& args) {
  FlagSet fs = browserFlags("browser " + command);
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (!words->empty()) {
    return Errorf("usage: ks browser %s [--browser B] [--dir DIR]", command);
  }
  const std::string& which = fs.text("browser");
  const std::string& dir = fs.text("dir");
  if (which == "all" && !dir.empty()) {
    return Errorf(
        "--dir takes one browser: add --browser chromium, chrome, edge or "
        "firefox");
  }
  std::vector<target> out;
  for (const browserKind& b : kBrowsers) {
    if (which != "all" && which != b.name) continue;
    Result<std::string> folder = dir.empty() ? folderOf(io, b) : dir;
    if (!folder.ok()) return folder.error();
    out.push_back(
        {&b, *folder + "\\" + std::string(kHostName) + ".json", dir.empty()});
  }
  if (out.empty()) {
    return Errorf(
        "unknown browser %q (want chromium, chrome, edge, firefox or all)",
        which);
  }
  return out;
}

Error install(Io& io, const Args& args) {
  Result<std::vector<target>> to = targets(io, "install", args);
  if (!to.ok()) return to.error();
  const std::string self = vault::ProgramPath();
  if (self.empty()) return Errorf("cannot tell where this ks.exe is");
  Error err = keepVault(io);
  if (err) return err;
  for (const target& t : *to) {
    const ManifestKind kind =
        t.browser->chromium ? ManifestKind::kChromium : ManifestKind::kFirefox;
    err = vault::MakeParentDirs(t.file);
    if (err) return err;
    Result<vault::FileIdentity> put =
        vault::ReplaceFile(t.file, HostManifest(kind, self));
    if (!put.ok()) return put.error();
    io.out << "installed " << t.file << " (" << t.browser->name << ")\n";
    err = vault::SetUserRegistryText(t.browser->key, "", t.file);
    if (err) return err;
    io.out << "registered HKCU\\" << t.browser->key << "\n";
  }
  return vault::Error();
}

// The setting of install goes with the last registration: only an
// uninstall of every browser from its default folder removes it.
Error uninstall(Io& io, const Args& args) {
  Result<std::vector<target>> from = targets(io, "uninstall", args);
  if (!from.ok()) return from.error();
  for (const target& t : *from) {
    Result<bool> gone = vault::RemoveFileIfThere(t.file);
    if (!gone.ok()) return gone.error();
    if (*gone) io.out << "removed " << t.file << "\n";
    Result<bool> removed = vault::DeleteUserRegistryKey(t.browser->key);
    if (!removed.ok()) return removed.error();
    if (*removed) io.out << "removed HKCU\\" << t.browser->key << "\n";
  }
  if (from->size() < std::size(kBrowsers) || !from->front().defaultFolder) {
    return vault::Error();
  }
  Result<bool> removed = vault::DeleteUserRegistryKey(kSettingsKey);
  return removed.ok() ? vault::Error() : removed.error();
}

}  // namespace

bool StartedByBrowser(const Args& words) {
  if (words.empty()) return false;
  // Chromium's family: the caller's origin, then --parent-window=N.
  if (words[0].starts_with("chrome-extension://")) return true;
  // Firefox: the manifest's path, then the extension's id.
  return words.size() >= 2 && words[1] == kFirefoxExtension;
}

// The words the browser passes are not checked: it enforces the manifest's
// allowed list, and any process of the user may reach the agent anyway.
// The standard streams are binary from the process's set-up on, so the
// frames pass as they are.
Error cmdBrowserHost(Io& io, const Args&) {
  // The host serves until the browser closes it: one login serves its
  // syncs until the server refuses the token.
  vault::SessionTokens sessions;
  io.sessions = &sessions;
  Result<std::string> path = hostVault(io);
  if (!path.ok()) return path.error();
  vault::browser::AgentVault vaults(
      io.env, *path, vaultOptions(io),
      [&io](vault::Vault& v) { autosync(io, v, SyncPoint::kAfterWrite); });
  vault::browser::Host host(vaults, KS_VERSION, io.otpNow);
  return vault::browser::Serve(host, readInput, writeOutput);
}

Error cmdBrowser(Io& io, const Args& args) {
  const std::string_view usage =
      "usage: ks browser install|uninstall [--browser chromium|chrome|"
      "edge|firefox|all] [--dir DIR]";
  if (args.empty()) return Errorf("%s", usage);
  if (args[0].starts_with("-")) {
    // Flags before the action word: -h lists them, anything else is the
    // usage error below.
    FlagSet fs = browserFlags("browser");
    Result<Args> words = fs.Parse(args, io.err);
    if (!words.ok()) return words.error();
  }
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "install") return install(io, rest);
  if (args[0] == "uninstall") return uninstall(io, rest);
  return Errorf("%s", usage);
}

}  // namespace ks
