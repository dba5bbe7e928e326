#include "internal/base/warning.h"

#include <ostream>
#include <string>

namespace vault {

WarningSink WarningLines(std::ostream& out) {
  return [&out](std::string_view message) {
    std::string line = "warning: ";
    line += message;
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  };
}

}  // namespace vault
