// The browser commands where there is no native messaging host yet
// (Windows): each says so.
#include "cmd/ks/commands.h"

namespace ks {

Error cmdBrowserHost(Io&, const Args&) {
  return vault::Errorf("the browser host is not available on Windows");
}

Error cmdBrowser(Io&, const Args&) {
  return vault::Errorf("the browser host is not available on Windows");
}

}  // namespace ks
