// Importing another manager's export into a vault, the format told by the
// content: CSV (browsers, Bitwarden, 1Password, LastPass, KeePassXC),
// Bitwarden's unencrypted JSON export, the JSON this vault exports, and
// KeePass XML as KeePassXC writes it. Every format is deduplicated alike,
// so importing the same file twice adds nothing the second time.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timestamp.h"
#include "internal/vault/records.h"

namespace vault {

class Vault;

enum class ImportFormat { kCSV, kBitwardenJSON, kEntriesJSON, kKeePassXML };

// "CSV", "Bitwarden JSON", "JSON" (of this vault's export), "KeePass XML".
std::string_view FormatName(ImportFormat format);

// The format of a file that begins with head, by its first byte after a
// byte-order mark and white space: '<' KeePass XML, '[' the entries JSON,
// '{' Bitwarden JSON, anything else CSV.
ImportFormat SniffFormat(std::string_view head);

// Something of the file that no entry took, and in how many rows (CSV) or
// entries (the other formats) it was.
struct LeftOut {
  std::string what;  // a CSV column's header, or a kind of data
  int64_t count = 0;
};

struct ImportSummary {
  ImportFormat format = ImportFormat::kCSV;
  int64_t imported = 0;  // entries added
  int64_t skipped = 0;   // empty, or adding nothing to a live entry
  Error err;             // the counts are valid with or without an error
  // For CSV the columns left behind, in header order; for the other
  // formats the kinds of data ("attachments"), in the order first met.
  std::vector<LeftOut> leftOut;
};

// One entry of an export: its revisions oldest first, the last being the
// entry as it is now, each with the time it was made (zero when the export
// does not say).
struct ImportedEntry {
  struct Revision {
    Item item;
    Time at;
  };
  std::vector<Revision> revisions;
};

// What a reader made of a whole export.
struct ParsedExport {
  std::vector<ImportedEntry> entries;
  std::vector<LeftOut> leftOut;
};

// Counts one more entry (or row) holding what, keeping first-met order.
void countLeftOut(std::vector<LeftOut>& leftOut, std::string_view what);

// Whether an item holds anything worth an entry: a password, a user, notes,
// a one-time secret or fields. A name, a URL and tags alone are not.
bool worthStoring(const Item& item);

// Reads the whole export from in, tells its format and adds one entry per
// new record, with what the record holds as name, user, password, URL,
// notes, one-time secret, fields and tags; a KeePass entry's history and
// the versions of this vault's JSON export become earlier versions of the
// entry, oldest first, each with its time. A record with neither a
// password, a user, notes, a secret nor fields is skipped, as is one that
// adds nothing to a live entry or to an earlier record: the same name,
// user, URL, password and notes, unless both carry fields or tags and the
// record's are not all among the entry's (so that entries imported before
// fields and tags existed still cover their records). Nameless records are
// named by hostOrURL. CSV follows ImportCSV exactly; the other formats are
// read whole (up to 256 MiB) and add nothing when they do not parse. Every
// entry added is saved with one write at the end; when that fails, nothing
// is added and imported is 0.
ImportSummary ImportFile(Vault& v, std::istream& in);

}  // namespace vault
