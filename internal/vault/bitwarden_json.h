// Bitwarden's unencrypted JSON export (personal and organisation vaults) as
// entries to import.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/vault/import.h"

namespace vault {

// One entry per item, a single revision made at the item's revisionDate:
//   name, notes                  -> Name, Notes
//   folderId (its folder's name) -> the first tag
//   collectionIds (their names)  -> further tags
//   fields: text, hidden, boolean -> fields (hidden ones Hidden)
//   login: username, password, totp -> Username, Password, TOTP
//   login.uris: the first        -> URL; the others fields "URL 2", "URL 3"..
//   card, identity, sshKey       -> fields named as Bitwarden shows them
//                                   (numbers, codes, keys hidden); an
//                                   identity's username -> Username
// Left out and counted: linked fields, passkeys, password history,
// attachments, items in the trash (not imported at all) and the data of
// unknown item types (their name, notes and fields are imported).
// Errors: the JSON reader's (malformed text, nesting beyond its limit), an
// encrypted export, a document without an "items" list, or a member of the
// wrong type, naming the item by its place.
Result<ParsedExport> ReadBitwardenJson(std::string_view text);

}  // namespace vault
