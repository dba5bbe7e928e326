// What add and edit change in an item: their flag set, the changes read
// from it (checked before the vault is opened, so a typo costs no
// password), and applying them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/ks/commands.h"
#include "internal/base/secret.h"
#include "internal/vault/records.h"

namespace ks {

// The flag set of add and edit, named by the command word.
FlagSet itemFlagSet(const std::string& command);

// Where the entry's password comes from.
enum class NewPassword {
  kDefault,   // add asks for it; edit asks only when the entry has none
  kAsk,       // --password: asked for, also when the entry has one
  kGenerate,  // --gen
  kPhrase,    // --phrase
};

struct ItemChanges {
  // Empty texts change nothing.
  std::string name, user, url;
  vault::SecretString notes, totp;
  // What --clear empties, before anything below is set.
  bool clearUser = false, clearURL = false, clearNotes = false,
       clearTotp = false, clearFields = false, clearTags = false;
  // --field and --hidden-field in the order given: each replaces the value
  // of the first field of its name, or is appended.
  std::vector<vault::ItemField> fields;
  std::vector<std::string> tags, untags;
  NewPassword password = NewPassword::kDefault;
  int64_t length = 0;  // of kGenerate (characters) or kPhrase (words)
};

// The changes the parsed flags ask for. Errors: an unknown --clear name, a
// field without a name or "=", a --totp that gives no codes, a length out
// of range, or two sources of the password.
Result<ItemChanges> readItemChanges(const FlagSet& fs);

// Applies every change but the password to item.
void applyChanges(vault::Item& item, const ItemChanges& changes);

// Whether two items would seal to the same content.
bool sameItem(const vault::Item& a, const vault::Item& b);

}  // namespace ks
