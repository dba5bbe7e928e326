// KeePass XML, the unencrypted form KeePassXC exports (keepassxc-cli export
// --format xml) and imports (keepassxc-cli import): reading it as entries
// to import, and writing a vault's entries in it.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/vault/import.h"
#include "internal/vault/records.h"

namespace vault {

// One entry per <Entry> outside the recycle bin (Meta/RecycleBinUUID):
//   Title, UserName, Password, URL, Notes -> Name, Username, Password,
//                                            URL, Notes
//   otp                                   -> TOTP
//   any other String                      -> a field, Hidden when its
//                                            Value has ProtectInMemory="True"
//   the group path below the root group   -> the first tag ("Web/Dev")
//   Tags (split at ',' and ';')           -> further tags
//   Times/LastModificationTime            -> the revision's time
//   History/Entry, in document order      -> earlier revisions
// Left out and counted: attachments, and values written with the database's
// inner stream cipher (Protected="True"), which only a KDBX file holds.
// Errors: the XML reader's, or a document that is not a KeePass file.
Result<ParsedExport> ReadKeePassXml(std::string_view text);

// Writes entries as a KeePass XML document that KeePassXC imports: the
// newest version of each entry as an <Entry>, the ones before it (deletion
// markers aside) as its <History>, oldest first. The first tag becomes the
// entry's group (split at '/' into nested groups), the other tags its
// Tags; hidden fields and the one-time secret are protected in memory.
// Counted in leftOut, per entry: fields renamed because KeePass keys must
// be unique (" (2)" appended), tags holding ',' or ';' (KeePass splits
// them), deletions in the history, and characters XML cannot hold (written
// as U+FFFD). The stream's state tells whether writing worked.
void WriteKeePassXml(std::ostream& out,
                     const std::vector<std::vector<Entry>>& entries,
                     std::vector<LeftOut>& leftOut);

}  // namespace vault
