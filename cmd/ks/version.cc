#include "cmd/ks/commands.h"
#include "cmd/ks/ks_version.h"

namespace ks {

Error cmdVersion(Io& io, const Args&) {
  io.out << "ks " << KS_VERSION << "\n";
  return Error();
}

}  // namespace ks
