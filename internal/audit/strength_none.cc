// Where no estimator is built in (Windows: libzxcvbn is not built for it),
// the audit reports no weak passwords rather than guessing.
#include "internal/audit/strength.h"

namespace vault {

std::optional<double> EstimateBits(std::string_view,
                                   const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace vault
