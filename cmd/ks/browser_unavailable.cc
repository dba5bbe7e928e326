// The browser commands where there is no native messaging host yet
// (Windows): each says so, after listing its flags for -h like elsewhere.
#include "cmd/ks/commands.h"

namespace ks {

Error cmdBrowserHost(Io&, const Args&) {
  return vault::Errorf("the browser host is not available on Windows");
}

Error cmdBrowser(Io& io, const Args& args) {
  FlagSet fs("browser");
  fs.Text("browser", "all", "chromium, chrome, firefox or all");
  fs.Text("dir", "", "write the manifest into this folder instead");
  Result<Args> rest = fs.Parse(args, io.err);
  if (!rest.ok()) return rest.error();
  return vault::Errorf("the browser host is not available on Windows");
}

}  // namespace ks
