// The JSON export of a vault's entries: a list of the records `ks get
// --json` prints, one version per line, and the reading of it back.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/vault/import.h"
#include "internal/vault/records.h"

namespace vault {

// Writes a JSON list of every version of entries (each entry's versions in
// the order given, oldest first), each the compact JSON of its Entry on a
// line of its own. The stream's state tells whether writing worked.
void WriteEntriesJson(std::ostream& out,
                      const std::vector<std::vector<Entry>>& entries);

// The entries of such a list: versions grouped by "ID" (in the order each
// id first appears, versions without one each an entry of their own),
// ordered by "N", each a revision made at its "At". Members are read by the
// rules of the vault's JSON records, so a hand-made list of items without
// ID, N or At reads too. Errors: the JSON reader's, or an element that is
// not an entry record, named by its place.
Result<ParsedExport> ReadEntriesJson(std::string_view text);

}  // namespace vault
