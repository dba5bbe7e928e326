#include "internal/server/store/store.h"

namespace server {

Result<std::unique_ptr<Store>> OpenStore(std::string_view url, OpenMode mode) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.substr(0, kSqlite.size()) == kSqlite) {
    const std::string path(url.substr(kSqlite.size()));
    if (path.empty()) return vault::Errorf("database URL %q has no path", url);
    return OpenSqliteStore(path, mode);
  }
  if (url.substr(0, 13) == "postgresql://" ||
      url.substr(0, 11) == "postgres://") {
    return OpenPostgresStore(std::string(url));
  }
  return vault::Errorf("database URL %q: want sqlite:PATH or postgresql://...",
                       url);
}

}  // namespace server
