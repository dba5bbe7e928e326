// The browser commands: browser-host, which the browser starts and talks to
// over native messaging, and browser install/uninstall, which tell the
// browsers where that host is.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cmd/ks/browser_manifest.h"
#include "cmd/ks/commands.h"
#include "cmd/ks/ks_version.h"
#include "internal/browser/agent_vault.h"
#include "internal/browser/host.h"
#include "internal/port/disk_file.h"
#include "internal/sync/session.h"

namespace ks {
namespace {

using vault::Errorf;

int64_t readInput(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(0, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool writeOutput(const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(1, buf, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// One browser's manifest: where it goes and what it allows.
struct browserKind {
  std::string_view name;
  std::string_view folder;  // under the home directory, or XDG_CONFIG_HOME
  bool underConfig;         // whether folder is under XDG_CONFIG_HOME
  bool chromium;            // allowed_origins rather than allowed_extensions
};
constexpr browserKind kBrowsers[] = {
    {"chromium", "chromium/NativeMessagingHosts", true, true},
    {"chrome", "google-chrome/NativeMessagingHosts", true, true},
    {"firefox", ".mozilla/native-messaging-hosts", false, false},
};

Result<std::string> home(const Io& io) {
  std::string h = getEnv(io, "HOME");
  if (h.empty()) return Errorf("no home directory: HOME is not set");
  return h;
}

Result<std::string> folderOf(const Io& io, const browserKind& b) {
  Result<std::string> h = home(io);
  if (!h.ok()) return h.error();
  std::string base = *h;
  if (b.underConfig) {
    const std::string config = getEnv(io, "XDG_CONFIG_HOME");
    base = config.empty() ? *h + "/.config" : config;
  }
  return base + "/" + std::string(b.folder);
}

// The small program the manifests name: browsers start a host without
// arguments of our choosing, so it adds browser-host, and the vault of
// this installation when KS_VAULT chose one.
Result<std::string> wrapperPath(const Io& io) {
  const std::string data = getEnv(io, "XDG_DATA_HOME");
  if (!data.empty()) return data + "/kestrava/browser-host";
  Result<std::string> h = home(io);
  if (!h.ok()) return h.error();
  return *h + "/.local/share/kestrava/browser-host";
}

std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Result<std::string> wrapperScript(const Io& io) {
  std::error_code ec;
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("cannot tell where this ks is: %s", ec.message());
  std::string script = "#!/bin/sh\n";
  const std::string vaultFile = getEnv(io, "KS_VAULT");
  if (!vaultFile.empty()) {
    std::error_code aec;
    const std::filesystem::path abs = std::filesystem::absolute(vaultFile, aec);
    script += "KS_VAULT=" + shellQuoted(aec ? vaultFile : abs.string()) +
              "\nexport KS_VAULT\n";
  }
  script += "exec " + shellQuoted(self.string()) + " browser-host \"$@\"\n";
  return script;
}

std::string manifest(const browserKind& b, const std::string& wrapper) {
  return HostManifest(
      b.chromium ? ManifestKind::kChromium : ManifestKind::kFirefox, wrapper);
}

// The browsers --browser names, and the folder each manifest goes in.
struct target {
  const browserKind* browser;
  std::string file;
};
FlagSet browserFlags(const std::string& name) {
  FlagSet fs(name);
  fs.Text("browser", "all", "chromium, chrome, firefox or all");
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
        "--dir takes one browser: add --browser chromium, chrome "
        "or firefox");
  }
  std::vector<target> out;
  for (const browserKind& b : kBrowsers) {
    if (which != "all" && which != b.name) continue;
    Result<std::string> folder = dir.empty() ? folderOf(io, b) : dir;
    if (!folder.ok()) return folder.error();
    out.push_back({&b, *folder + "/" + std::string(kHostName) + ".json"});
  }
  if (out.empty()) {
    return Errorf("unknown browser %q (want chromium, chrome, firefox or all)",
                  which);
  }
  return out;
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  Error err = vault::MakeParentDirs(path);
  if (err) return err;
  Result<vault::FileIdentity> put = vault::ReplaceFile(path, data);
  if (!put.ok()) return put.error();
  if (::chmod(path.c_str(), mode) != 0) {
    return Errorf("chmod %s: %s", path, std::generic_category().message(errno));
  }
  return vault::Error();
}

Error install(Io& io, const Args& args) {
  Result<std::vector<target>> to = targets(io, "install", args);
  if (!to.ok()) return to.error();
  Result<std::string> wrapper = wrapperPath(io);
  if (!wrapper.ok()) return wrapper.error();
  Result<std::string> script = wrapperScript(io);
  if (!script.ok()) return script.error();
  Error err = writeFile(*wrapper, *script, 0700);
  if (err) return err;
  io.out << "installed " << *wrapper << "\n";
  for (const target& t : *to) {
    err = writeFile(t.file, manifest(*t.browser, *wrapper), 0600);
    if (err) return err;
    io.out << "installed " << t.file << " (" << t.browser->name << ")\n";
  }
  return vault::Error();
}

Error removeIfThere(Io& io, const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    io.out << "removed " << path << "\n";
    return vault::Error();
  }
  if (errno == ENOENT) return vault::Error();
  return Errorf("remove %s: %s", path, std::generic_category().message(errno));
}

// The wrapper goes with the last manifest: only an uninstall of every
// browser's default folder removes it.
Error uninstall(Io& io, const Args& args) {
  Result<std::vector<target>> from = targets(io, "uninstall", args);
  if (!from.ok()) return from.error();
  for (const target& t : *from) {
    Error err = removeIfThere(io, t.file);
    if (err) return err;
  }
  if (from->size() < std::size(kBrowsers)) return vault::Error();
  Result<std::string> wrapper = wrapperPath(io);
  if (!wrapper.ok()) return wrapper.error();
  return removeIfThere(io, *wrapper);
}

}  // namespace

// The wrapper script names the command itself: `ks browser-host`.
bool StartedByBrowser(const Args&) { return false; }

// The browser passes the caller's origin (Chromium) or the manifest's path
// and the extension's id (Firefox). None of them is checked: the browser
// enforces the manifest's allowed list, and any process of the user may
// reach the agent anyway.
Error cmdBrowserHost(Io& io, const Args&) {
  // A browser that goes away mid-reply ends the host through a failed
  // write, not a signal that would skip the wiping.
  ::signal(SIGPIPE, SIG_IGN);
  // The host serves until the browser closes it: one login serves its
  // syncs until the server refuses the token.
  vault::SessionTokens sessions;
  io.sessions = &sessions;
  vault::browser::AgentVault vaults(
      io.env, vaultPath(io), vaultOptions(io),
      [&io](vault::Vault& v) { autosync(io, v, SyncPoint::kAfterWrite); });
  vault::browser::Host host(vaults, KS_VERSION, io.otpNow);
  return vault::browser::Serve(host, readInput, writeOutput);
}

Error cmdBrowser(Io& io, const Args& args) {
  const std::string_view usage =
      "usage: ks browser install|uninstall [--browser chromium|chrome|"
      "firefox|all] [--dir DIR]";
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
