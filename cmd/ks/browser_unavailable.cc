// The browser commands where there is no native messaging host yet
// (Windows): each says so.
#include "cmd/ks/commands.h"

namespace ks {

Error cmdBrowserHost(Io&, const Args&) {
  return vault::Errorf("the browser host is not available on Windows");
}

Error cmdBrowser(Io& io, const Args& args) {
  // The flags are those of the other systems, so that -h lists them here
  // too.
  FlagSet fs("browser");
  fs.Text("browser", "all", "chromium, chrome, firefox or all");
  fs.Text("dir", "", "write the manifest into this folder instead");
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  return vault::Errorf("the browser host is not available on Windows");
}

}  // namespace ks
