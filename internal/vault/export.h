// Exporting a vault's live entries as plaintext for another manager: CSV in
// Bitwarden's layout, the JSON of the entries, or KeePass XML. What a
// format cannot hold is counted, so the caller can tell the user.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/vault/import.h"

namespace vault {

class Vault;

enum class ExportFormat { kCSV, kJSON, kKeePassXML };
enum class ExportHistory { kNewest, kAll };

// "csv", "json", "keepass-xml"; the error names the choices.
Result<ExportFormat> ParseExportFormat(std::string_view name);

struct ExportSummary {
  int64_t entries = 0;
  int64_t versions = 0;  // written; the newest of each entry and, with
                         // kAll, the ones before (CSV: the newest only)
  // What the format could not hold, with the number of entries each.
  std::vector<LeftOut> leftOut;
  Error err;
};

// Writes every live entry, in the order of latest (by name), to out: with
// kAll each entry's versions from the first (JSON: all, deletion markers
// included; KeePass XML: as the entry's history); with kNewest its newest
// alone. A version that does not decrypt is left out with the warning of
// the reading commands. The output holds every password in plaintext; the
// caller decides where it goes. Errors: those of latest, or "writing the
// export failed" when out fails (out then holds part of it).
ExportSummary Export(const Vault& v, ExportFormat format, ExportHistory history,
                     std::ostream& out);

}  // namespace vault
