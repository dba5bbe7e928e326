/*
 * Turns parsed flags into a set of changes and applies that set to an item. itemFlagSet declares
 * the flags, readItemChanges checks their values and stops at the first error, and applyChanges
 * then edits the item and reports no errors of its own. The password is only recorded as a source
 * and a length, and applyChanges leaves it alone. sameItem compares two items field by field.
 */
#include "cmd/ks/item_changes.h"

#include <string>
#include <string_view>
#include <utility>

#include "cmd/ks/generator.h"
#include "internal/base/secret.h"
#include "internal/base/unicode.h"
#include "internal/crypto/passphrase.h"
#include "internal/vault/tags.h"
#include "internal/vault/totp.h"

namespace ks {
namespace {

using vault::Errorf;
using vault::Item;
using vault::ItemField;

// The --totp value to store: as given, without surrounding white space,
// once it is known to give codes.
Result<vault::SecretString> totpFlag(const std::string& value) {
  // Parsed only as a check: the parameters are dropped and the trimmed text itself is stored.
  Result<vault::TotpParams> p = vault::ParseTotp(value);
  if (!p.ok()) return Errorf("--totp: %w", p.error());
  return vault::SecretString(vault::TrimSpace(value));
}

// Each word leads to its flag through a pointer to member, so another clearable field needs a row
// here and a word in the error text. Repeating a word sets the same flag again.
Error readClear(const std::vector<std::string>& names, ItemChanges& c) {
  const std::pair<std::string_view, bool ItemChanges::*> known[] = {
      {"user", &ItemChanges::clearUser},     {"url", &ItemChanges::clearURL},
      {"notes", &ItemChanges::clearNotes},   {"totp", &ItemChanges::clearTotp},
      {"fields", &ItemChanges::clearFields}, {"tags", &ItemChanges::clearTags}};
  for (const std::string& name : names) {
    bool found = false;
    for (const auto& [word, member] : known) {
      if (word != name) continue;
      c.*member = true;
      found = true;
    }
    if (!found) {
      return Errorf(
          "--clear: unknown field %q (want user, url, notes, totp, fields or "
          "tags)",
          name);
    }
  }
  return Error();
}

// NAME=VALUE. The word itself stays out of the error: it may hold a secret
// typed without its "=".
Error readFields(const std::vector<std::string>& words, bool hidden,
                 ItemChanges& c) {
  for (const std::string& word : words) {
    // The first '=' splits the word: "pin=a=b" gives the name "pin" and the value "a=b". "pin="
    // gives an empty value, and "=x" is refused because it has no name.
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Errorf("--%s wants NAME=VALUE", hidden ? "hidden-field" : "field");
    }
    c.fields.push_back(ItemField{
        word.substr(0, eq),
        vault::SecretString(std::string_view(word).substr(eq + 1)), hidden});
  }
  return Error();
}

Error readPassword(const FlagSet& fs, ItemChanges& c) {
  const int64_t gen = fs.integer("gen"), phrase = fs.integer("phrase");
  const bool ask = fs.on("password");
  // A length of 0 or below counts as absent, as --gen always did.
  if ((gen > 0) + (phrase > 0) + ask > 1) {
    // Each condition counts as 0 or 1: --gen 20 with --password makes 2 and ends here, while --gen
    // 0 with --password makes 1 and passes.
    return Errorf("--gen, --phrase and --password exclude each other");
  }
  if (gen > kMaxPasswordLength) return lengthError();
  if (phrase > vault::kMaxPassphraseWords) {
    return Errorf("--phrase: %w", vault::Passphrase(phrase).error());
  }
  if (gen > 0) {
    c.password = NewPassword::kGenerate;
    c.length = gen;
  } else if (phrase > 0) {
    c.password = NewPassword::kPhrase;
    c.length = phrase;
  } else if (ask) {
    c.password = NewPassword::kAsk;
  }
  // With no source given, c keeps kDefault and a length of 0.
  return Error();
}

// Replaces the value of the first field named like f, or appends f.
void setField(std::vector<ItemField>& fields, const ItemField& f) {
  // Only the first match is changed; later fields of the same name stay as they are. A replaced
  // field keeps its place in the list and takes over the new Hidden setting too.
  for (ItemField& have : fields) {
    if (have.Name != f.Name) continue;
    have.Value = f.Value.Clone();
    have.Hidden = f.Hidden;
    return;
  }
  fields.push_back(f.Clone());
}

}  // namespace

FlagSet itemFlagSet(const std::string& command) {
  FlagSet fs(command);
  fs.Text("user", "", "username");
  fs.Text("url", "", "url");
  fs.Text("notes", "", "notes");
  fs.Int("gen", 0, "generate password of this length");
  fs.Text("totp", "", "one-time password secret: otpauth:// URI or Base32");
  fs.Text("name", "", "new name of the entry");
  fs.Bool("password", false,
          "ask for the password, also when the entry has one");
  fs.Int("phrase", 0, "generate a passphrase of this many words");
  fs.List("clear", "empty user, url, notes, totp, fields or tags (repeatable)");
  fs.List("field", "set a field: NAME=VALUE (repeatable)");
  fs.List("hidden-field", "set a hidden field: NAME=VALUE (repeatable)");
  fs.List("tag", "add a tag (repeatable)");
  fs.List("untag", "remove a tag (repeatable)");
  return fs;
}

Result<ItemChanges> readItemChanges(const FlagSet& fs) {
  ItemChanges c;
  c.name = fs.text("name");
  c.user = fs.text("user");
  c.url = fs.text("url");
  c.notes.assign(fs.text("notes"));
  if (!fs.text("totp").empty()) {
    Result<vault::SecretString> t = totpFlag(fs.text("totp"));
    if (!t.ok()) return t.error();
    c.totp = std::move(*t);
  }
  if (Error err = readClear(fs.list("clear"), c)) return err;
  // Plain fields are collected before hidden ones, whatever their order on the command line. When
  // both flags name "pin", the hidden one is applied last and wins.
  if (Error err = readFields(fs.list("field"), false, c)) return err;
  if (Error err = readFields(fs.list("hidden-field"), true, c)) return err;
  c.tags = fs.list("tag");
  c.untags = fs.list("untag");
  if (Error err = readPassword(fs, c)) return err;
  return c;
}

void applyChanges(Item& item, const ItemChanges& c) {
  // Clearing must come before setting: --clear tags together with --tag work then leaves just the
  // new tag, where the other order would lose it.
  if (c.clearUser) item.Username.clear();
  if (c.clearURL) item.URL.clear();
  if (c.clearNotes) item.Notes.clear();
  if (c.clearTotp) item.TOTP.clear();
  if (c.clearFields) item.Fields.clear();  // each field wipes itself
  if (c.clearTags) item.Tags.clear();
  // As always, an empty text leaves its field as it is.
  if (!c.name.empty()) item.Name = c.name;
  if (!c.user.empty()) item.Username = c.user;
  if (!c.url.empty()) item.URL = c.url;
  if (!c.notes.empty()) item.Notes = c.notes.Clone();
  if (!c.totp.empty()) item.TOTP = c.totp.Clone();
  for (const ItemField& f : c.fields) setField(item.Fields, f);
  for (const std::string& t : c.tags) vault::AddTag(item.Tags, t);
  // Runs after the adding, so a tag given to both --tag and --untag does not stay.
  for (const std::string& t : c.untags) vault::RemoveTag(item.Tags, t);
}

bool sameItem(const Item& a, const Item& b) {
  if (a.Name != b.Name || a.Username != b.Username ||
      a.Password != b.Password || a.URL != b.URL || a.Notes != b.Notes ||
      a.Deleted != b.Deleted || a.TOTP != b.TOTP || a.Tags != b.Tags ||
      a.Fields.size() != b.Fields.size()) {
    return false;
  }
  // Compared by position, so the same fields in another order count as a difference. The sizes
  // were found equal above, which keeps b.Fields[i] in range.
  for (size_t i = 0; i < a.Fields.size(); ++i) {
    const ItemField &x = a.Fields[i], &y = b.Fields[i];
    if (x.Name != y.Name || x.Value != y.Value || x.Hidden != y.Hidden) {
      return false;
    }
  }
  return true;
}

}  // namespace ks
