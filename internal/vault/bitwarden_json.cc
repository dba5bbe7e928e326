/*
 * Turns the text of an unencrypted Bitwarden JSON export into entries with one revision each, plus
 * counts of what was not carried over. ReadBitwardenJson parses the text, readDocument checks the
 * outer shape and builds the folder and collection maps, and readItem then fills one item from its
 * type's data, custom fields and tags. The helpers read members through itemReader, whose errors
 * give the item's position. The first error ends the read and no partial result is returned.
 * Results must own their text, because the parsed tree is wiped before they are handed back.
 */
#include "internal/vault/bitwarden_json.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/secret.h"
#include "internal/json/json.h"
#include "internal/vault/tags.h"

namespace vault {
namespace {

using json::Value;

// The member named key exactly (Bitwarden writes its keys one way); of a
// repeated one the last, as JSON readers commonly take it. Null when absent
// or when v is no object.
const Value* member(const Value& v, std::string_view key) {
  // Callers may therefore pass a list entry without checking its kind first, as addLogin does with
  // the entries of uris.
  if (v.kind() != Value::Kind::kObject) return nullptr;
  const Value* found = nullptr;
  for (const Value::Member& m : v.members()) {
    // The loop runs on after a match so that a later repeat wins: {"a":1,"a":2} gives 2 for "a".
    if (m.first == key) found = &m.second;
  }
  return found;
}

// Treats a JSON null like a missing member, so optional members need one test only. False, 0 and
// an empty string count as present.
bool present(const Value* v) { return v != nullptr && !v->isNull(); }

// Reads members of one item, naming it in errors by its place in the list.
class itemReader {
 public:
  itemReader(const Value& item, size_t index) : item_(item), index_(index) {}

  // A text member: strings as they are, numbers by their digits and
  // booleans as true or false, which exporters write for months, years and
  // checkboxes; absent and null are empty.
  Result<std::string> text(const Value& obj, std::string_view key) const {
    Result<std::string_view> t = textIn(obj, key);
    if (!t.ok()) return t.error();
    return std::string(*t);
  }
  Result<std::string> text(std::string_view key) const {
    return text(item_, key);
  }
  // The same, for a member that may hold a secret.
  Result<SecretString> secret(const Value& obj, std::string_view key) const {
    // The text goes from the tree straight into a SecretString, with no std::string copy in
    // between. Members that may be secret should be read this way and not through text().
    Result<std::string_view> t = textIn(obj, key);
    if (!t.ok()) return t.error();
    return SecretString(*t);
  }
  Result<SecretString> secret(std::string_view key) const {
    return secret(item_, key);
  }
  // An object or list member: null when absent or null, an error when of
  // another kind.
  Result<const Value*> part(const Value& obj, std::string_view key,
                            Value::Kind kind) const {
    const Value* v = member(obj, key);
    // The cast gives nullptr the pointer type that Result holds. Success with a null pointer means
    // nothing to read, so callers check ok() first and then the pointer.
    if (!present(v)) return static_cast<const Value*>(nullptr);
    if (v->kind() != kind) {
      return typeError(key,
                       kind == Value::Kind::kArray ? "a list" : "an object");
    }
    return v;
  }
  Result<const Value*> part(std::string_view key, Value::Kind kind) const {
    return part(item_, key, kind);
  }
  // Puts the member's key in the message but not its value, which could be a secret. Positions
  // count from 1, so the item at index 0 is reported as "item 1".
  Error typeError(std::string_view key, std::string_view want) const {
    return Errorf("item %d: %q is not %s", index_ + 1, key, want);
  }

 private:
  // Shared by text() and secret(). The view may point into the parsed tree, so both copy it into
  // an owning type before returning. A list or an object is an error, not empty text.
  Result<std::string_view> textIn(const Value& obj,
                                  std::string_view key) const {
    const Value* v = member(obj, key);
    if (!present(v)) return std::string_view();
    switch (v->kind()) {
      case Value::Kind::kString:
      case Value::Kind::kNumber:
        return std::string_view(v->text());
      case Value::Kind::kBool:
        return std::string_view(v->boolean() ? "true" : "false");
      default:
        return typeError(key, "text");
    }
  }

  // A reference, not a copy: the item must outlive the reader. readItem keeps the reader local for
  // this reason.
  const Value& item_;
  size_t index_;
};

// A data member of a card, an identity or a key, with the label Bitwarden
// shows for it.
struct labelled {
  // The JSON member to look up, compared exactly by member(), so its case matters.
  std::string_view key;
  std::string_view label;
  // Copied to the resulting field: a card's number is marked hidden, its brand is not.
  bool hidden;
};

// Row order is the order in which the fields are added to the item; the same holds for the other
// tables.
constexpr labelled kCardData[] = {
    {"cardholderName", "Cardholder name", false},
    {"brand", "Brand", false},
    {"number", "Number", true},
    {"expMonth", "Expiration month", false},
    {"expYear", "Expiration year", false},
    {"code", "Security code", true},
};

// The identity's username has no row here because addTypeData stores it in item.Username. A row
// would add it a second time as a field.
constexpr labelled kIdentityData[] = {
    {"title", "Title", false},
    {"firstName", "First name", false},
    {"middleName", "Middle name", false},
    {"lastName", "Last name", false},
    {"address1", "Address 1", false},
    {"address2", "Address 2", false},
    {"address3", "Address 3", false},
    {"city", "City / Town", false},
    {"state", "State / Province", false},
    {"postalCode", "Zip / Postal code", false},
    {"country", "Country", false},
    {"company", "Company", false},
    {"email", "Email", false},
    {"phone", "Phone", false},
    {"ssn", "Social Security number", true},
    {"passportNumber", "Passport number", true},
    {"licenseNumber", "License number", true},
};

constexpr labelled kSshKeyData[] = {
    {"privateKey", "Private key", true},
    {"publicKey", "Public key", false},
    {"keyFingerprint", "Fingerprint", false},
};

// The values are matched against the "type" number in the JSON, so they must stay as the format
// has them. Other numbers, including the 0 that readItem uses for a missing type, fall to the
// default case in addTypeData.
enum itemType : int64_t {
  kLogin = 1,
  kSecureNote = 2,
  kCard = 3,
  kIdentity = 4,
  kSshKey = 5
};

// Adds one field per table row that has a value. N is deduced from the table, so tables of any
// length fit. Null data, from an item without that part, adds nothing and is no error.
template <size_t N>
Error addLabelled(const itemReader& r, const Value* data,
                  const labelled (&table)[N], Item& item) {
  if (data == nullptr) return Error();
  for (const labelled& l : table) {
    Result<SecretString> v = r.secret(*data, l.key);
    if (!v.ok()) return v.error();
    // Absent, null and empty members all arrive here as empty text, so a card with only a brand
    // gets one field, not six.
    if (v->empty()) continue;
    item.Fields.push_back({std::string(l.label), std::move(*v), l.hidden});
  }
  return Error();
}

// Bitwarden's field types: 0 text, 1 hidden, 2 boolean, 3 linked (to a
// member of the item, with no value of its own).
Error addFields(const itemReader& r, Item& item,
                std::vector<LeftOut>& leftOut) {
  Result<const Value*> fields = r.part("fields", Value::Kind::kArray);
  if (!fields.ok()) return fields.error();
  if (*fields == nullptr) return Error();
  bool linked = false;
  // Fields may already hold the type's own data, hence the sum. It is an upper bound, since linked
  // fields are skipped below.
  item.Fields.reserve(item.Fields.size() + (*fields)->items().size());
  for (const Value& f : (*fields)->items()) {
    // Without this check an entry of another kind would read as all empty, since member() finds
    // nothing in it, and would add a blank field.
    if (f.kind() != Value::Kind::kObject) {
      return r.typeError("fields", "a list of objects");
    }
    Result<std::string> type = r.text(f, "type");
    if (!type.ok()) return type.error();
    // Compared as text, so 3 and "3" both match. Linked fields are skipped before their name and
    // value are read.
    if (*type == "3") {
      linked = true;
      continue;
    }
    Result<std::string> name = r.text(f, "name");
    if (!name.ok()) return name.error();
    Result<SecretString> value = r.secret(f, "value");
    if (!value.ok()) return value.error();
    // Only type 1 is hidden. A boolean field keeps its value as the text true or false, and a
    // missing type is treated as visible text.
    item.Fields.push_back({std::move(*name), std::move(*value), *type == "1"});
  }
  // Reported once per item, however many linked fields it has.
  if (linked) countLeftOut(leftOut, "linked fields");
  return Error();
}

// Fills the login's own members. An item of login type without a login object keeps them unset and
// is still imported.
Error addLogin(const itemReader& r, Item& item, std::vector<LeftOut>& leftOut) {
  Result<const Value*> login = r.part("login", Value::Kind::kObject);
  if (!login.ok()) return login.error();
  if (*login == nullptr) return Error();
  const Value& l = **login;
  Result<std::string> username = r.text(l, "username");
  if (!username.ok()) return username.error();
  item.Username = std::move(*username);
  for (auto [key, target] :
       {std::pair{"password", &item.Password}, std::pair{"totp", &item.TOTP}}) {
    Result<SecretString> v = r.secret(l, key);
    if (!v.ok()) return v.error();
    *target = std::move(*v);
  }
  Result<const Value*> uris = r.part(l, "uris", Value::Kind::kArray);
  if (!uris.ok()) return uris.error();
  if (*uris != nullptr) {
    // Counts only the URIs that are not empty. With "", "a" and "b", "a" becomes item.URL and "b"
    // a field named "URL 2".
    int n = 0;
    for (const Value& u : (*uris)->items()) {
      Result<std::string> uri = r.text(u, "uri");
      if (!uri.ok()) return uri.error();
      if (uri->empty()) continue;
      if (++n == 1) {
        item.URL = std::move(*uri);
      } else {
        item.Fields.push_back({"URL " + std::to_string(n), SecretString(*uri)});
      }
    }
  }
  Result<const Value*> passkeys =
      r.part(l, "fido2Credentials", Value::Kind::kArray);
  if (!passkeys.ok()) return passkeys.error();
  if (*passkeys != nullptr && !(*passkeys)->items().empty()) {
    countLeftOut(leftOut, "passkeys");
  }
  return Error();
}

// The names of folders or collections by id.
using namesById = std::map<std::string, std::string>;

// Builds the id to name map that addTags looks in. A missing or null list gives an empty map, but
// one malformed entry fails the whole import.
Result<namesById> readNames(const Value& doc, std::string_view key) {
  namesById out;
  const Value* list = member(doc, key);
  if (!present(list)) return out;
  if (list->kind() != Value::Kind::kArray) {
    return Errorf("%q is not a list", key);
  }
  for (const Value& f : list->items()) {
    const Value* id = member(f, "id");
    const Value* name = member(f, "name");
    if (!present(id) || !present(name) || id->kind() != Value::Kind::kString ||
        name->kind() != Value::Kind::kString) {
      return Errorf("%q: an entry without a text id and name", key);
    }
    // A repeated id takes the name of its last entry.
    out[id->text()] = name->text();
  }
  return out;
}

Error addTags(const itemReader& r, const namesById& folders,
              const namesById& collections, Item& item) {
  Result<std::string> folder = r.text("folderId");
  if (!folder.ok()) return folder.error();
  // An id that is not in the map adds no tag and no error. The same goes for collections below.
  if (auto it = folders.find(*folder); it != folders.end()) {
    AddTag(item.Tags, it->second);
  }
  Result<const Value*> ids = r.part("collectionIds", Value::Kind::kArray);
  if (!ids.ok()) return ids.error();
  if (*ids == nullptr) return Error();
  for (const Value& id : (*ids)->items()) {
    if (id.kind() != Value::Kind::kString) continue;  // [null] when none
    if (auto it = collections.find(id.text()); it != collections.end()) {
      AddTag(item.Tags, it->second);
    }
  }
  return Error();
}

// Notes lists that hold something but have no place in the item. The call is made once per item
// and kind, not once per attachment or old password.
Error countExtras(const itemReader& r, std::vector<LeftOut>& leftOut) {
  for (auto [key, what] : {std::pair{"passwordHistory", "password history"},
                           std::pair{"attachments", "attachments"}}) {
    Result<const Value*> list = r.part(key, Value::Kind::kArray);
    if (!list.ok()) return list.error();
    if (*list != nullptr && !(*list)->items().empty()) {
      countLeftOut(leftOut, what);
    }
  }
  return Error();
}

// The type's own part of the item, by its number.
Error addTypeData(const itemReader& r, int64_t type, Item& item,
                  std::vector<LeftOut>& leftOut) {
  const auto object = [&r](std::string_view key) {
    return r.part(key, Value::Kind::kObject);
  };
  // Starts as a null success because Result needs a value; the cases that use it assign it first.
  Result<const Value*> data = static_cast<const Value*>(nullptr);
  switch (type) {
    case kLogin:
      return addLogin(r, item, leftOut);
    case kSecureNote:
      return Error();
    case kCard:
      data = object("card");
      if (!data.ok()) return data.error();
      return addLabelled(r, *data, kCardData, item);
    case kIdentity: {
      data = object("identity");
      if (!data.ok()) return data.error();
      // addLabelled accepts null data, but reading the username dereferences it, so this check is
      // needed.
      if (*data != nullptr) {
        Result<std::string> user = r.text(**data, "username");
        if (!user.ok()) return user.error();
        item.Username = std::move(*user);
      }
      return addLabelled(r, *data, kIdentityData, item);
    }
    case kSshKey:
      data = object("sshKey");
      if (!data.ok()) return data.error();
      return addLabelled(r, *data, kSshKeyData, item);
    default:
      // An unknown type is no error: the item keeps its name, notes, custom fields and tags, and
      // only its own data is counted as left out.
      countLeftOut(leftOut, "data of unknown item types");
      return Error();
  }
}

Result<ImportedEntry> readItem(const Value& v, size_t index,
                               const namesById& folders,
                               const namesById& collections,
                               std::vector<LeftOut>& leftOut) {
  const itemReader r(v, index);
  // Must come before the reads below: on a value that is no object they would find nothing and
  // yield an empty entry instead of an error.
  if (v.kind() != Value::Kind::kObject) {
    return Errorf("item %d is not an object", index + 1);
  }
  ImportedEntry::Revision rev;
  // Refers into rev, so filling item fills the revision; rev is moved only after the last use of
  // item.
  Item& item = rev.item;
  Result<std::string> type = r.text("type");
  if (!type.ok()) return type.error();
  int64_t typeNumber = 0;
  // The type passes through text, so 1 and "1" both give 1. A missing type becomes 0, which no
  // itemType has.
  if (Error err = json::Decode(Value::Number(type->empty() ? "0" : *type),
                               typeNumber)) {
    return r.typeError("type", "a whole number");
  }
  Result<std::string> name = r.text("name");
  if (!name.ok()) return name.error();
  item.Name = std::move(*name);
  Result<SecretString> notes = r.secret("notes");
  if (!notes.ok()) return notes.error();
  item.Notes = std::move(*notes);
  // Runs before addFields so that the type's own fields come ahead of the custom ones.
  if (Error err = addTypeData(r, typeNumber, item, leftOut)) return err;
  if (Error err = addFields(r, item, leftOut)) return err;
  if (Error err = addTags(r, folders, collections, item)) return err;
  if (Error err = countExtras(r, leftOut)) return err;
  Result<std::string> revised = r.text("revisionDate");
  if (!revised.ok()) return revised.error();
  // A missing or unreadable date leaves rev.at as it was and does not fail the item.
  if (Result<Time> at = Time::Parse(*revised); at.ok()) rev.at = *at;
  ImportedEntry e;
  e.revisions.push_back(std::move(rev));
  return e;
}

Result<ParsedExport> readDocument(const Value& doc) {
  if (doc.kind() != Value::Kind::kObject) {
    return Errorf("not a Bitwarden JSON export: no \"items\" list");
  }
  // Checked before items, so that an encrypted export without an items list gets this message and
  // not the one about the missing list.
  const Value* encrypted = member(doc, "encrypted");
  if (present(encrypted) && encrypted->kind() == Value::Kind::kBool &&
      encrypted->boolean()) {
    return Errorf(
        "the Bitwarden export is encrypted: export the vault as JSON without "
        "a password");
  }
  const Value* items = member(doc, "items");
  if (!present(items) || items->kind() != Value::Kind::kArray) {
    return Errorf("not a Bitwarden JSON export: no \"items\" list");
  }
  Result<namesById> folders = readNames(doc, "folders");
  if (!folders.ok()) return folders.error();
  Result<namesById> collections = readNames(doc, "collections");
  if (!collections.ok()) return collections.error();
  ParsedExport out;
  out.entries.reserve(items->items().size());
  for (size_t i = 0; i < items->items().size(); ++i) {
    const Value& v = items->items()[i];
    // Trashed items are skipped before readItem, so malformed data in them cannot fail the import.
    // The index still counts them: with the first item in the trash, an error in the next one
    // names item 2.
    if (present(member(v, "deletedDate"))) {
      countLeftOut(out.leftOut, "items in the trash");
      continue;
    }
    Result<ImportedEntry> e =
        readItem(v, i, *folders, *collections, out.leftOut);
    if (!e.ok()) return e.error();
    out.entries.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

Result<ParsedExport> ReadBitwardenJson(std::string_view text) {
  Result<Value> doc = json::Parse(text);
  if (!doc.ok()) return Errorf("reading Bitwarden JSON: %w", doc.error());
  Result<ParsedExport> out = readDocument(*doc);
  // Done before the result is checked, so the tree is wiped whether readDocument succeeded or
  // failed. Nothing may read from doc, or from views into it, after this.
  json::WipeTree(*doc);
  if (!out.ok()) return Errorf("reading Bitwarden JSON: %w", out.error());
  return out;
}

}  // namespace vault
