// Finding one entry for a command, with help when the query is ambiguous,
// and reading one field of it.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/commands.h"
#include "internal/base/unicode.h"
#include "internal/vault/id_prefix.h"
#include "internal/vault/totp.h"

namespace ks {

using vault::Entry;
using vault::Errorf;

std::string shortId(const std::string& id) {
  return id.substr(0, vault::kMinShownIdLength);
}

Result<std::vector<std::string>> shownIds(const vault::Vault& v,
                                          const std::vector<Entry>& entries) {
  // Every entry counts, the deleted ones too: restore and history take
  // their ids, and a prefix must name one entry whichever list it is from.
  Result<std::vector<std::string>> ids = v.entryIds();
  if (!ids.ok()) return ids.error();
  std::vector<std::string_view> wanted;
  wanted.reserve(entries.size());
  for (const Entry& e : entries) wanted.push_back(e.ID);
  const std::vector<size_t> lengths =
      vault::UniquePrefixLengthsOf(*ids, wanted);
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    out.push_back(entries[i].ID.substr(0, lengths[i]));
  }
  return out;
}

Error withCandidates(const vault::Vault& v, std::string_view query,
                     bool deleted, const Error& err) {
  Result<std::vector<Entry>> all = v.matches(query, deleted);
  if (!all.ok() || all->size() < 2) return err;
  Result<std::vector<std::string>> ids = shownIds(v, *all);
  if (!ids.ok()) return err;
  std::string lines;
  for (size_t i = 0; i < all->size(); ++i) {
    const Entry& e = (*all)[i];
    lines += "\n  " + (*ids)[i] + "  " + vault::EscapeControls(e.Name);
    if (!e.Username.empty()) lines += "  " + e.Username;
  }
  return Errorf("%w%s", err, lines);
}

Result<Entry> findEntry(const vault::Vault& v, std::string_view query,
                        bool deleted) {
  Result<Entry> found = v.find(query, deleted);
  if (found.ok()) return found;
  return withCandidates(v, query, deleted, found.error());
}

Result<EntryField> parseField(std::string_view name) {
  static_assert(static_cast<size_t>(EntryField::kOtp) + 1 ==
                kFieldNames.size());
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return static_cast<EntryField>(i);
  }
  return Errorf("unknown field %q (want password, user, url, notes or otp)",
                name);
}

std::string_view fieldNoun(EntryField f) {
  switch (f) {
    case EntryField::kPassword:
      return "password";
    case EntryField::kUser:
      return "username";
    case EntryField::kURL:
      return "url";
    case EntryField::kNotes:
      return "notes";
    case EntryField::kOtp:
      return "one-time code";
  }
  return "";
}

Result<vault::SecretString> fieldValue(const Io& io, const Entry& e,
                                       EntryField f) {
  switch (f) {
    case EntryField::kPassword:
      return e.Password.Clone();
    case EntryField::kUser:
      return vault::SecretString(e.Username);
    case EntryField::kURL:
      return vault::SecretString(e.URL);
    case EntryField::kNotes:
      return e.Notes.Clone();
    case EntryField::kOtp:
      break;
  }
  if (e.TOTP.empty()) {
    return Errorf(
        "%q has no one-time password secret (add one with 'ks "
        "edit NAME --totp URI')",
        e.Name);
  }
  Result<vault::TotpParams> p = vault::ParseTotp(e.TOTP.Reveal());
  if (!p.ok()) return Errorf("%q: %w", e.Name, p.error());
  return vault::TotpCode(*p, io.otpNow());
}

}  // namespace ks
