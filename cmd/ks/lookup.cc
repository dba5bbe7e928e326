// Finding one entry for a command, with help when the query is ambiguous,
// and reading one field of it.
#include <string>

#include "cmd/ks/commands.h"
#include "internal/vault/totp.h"
#include "internal/base/unicode.h"

namespace ks {

using vault::Entry;
using vault::Errorf;

std::string shortId(const std::string& id) { return id.substr(0, 8); }

Error withCandidates(const vault::Vault& v, std::string_view query,
                     bool deleted, const Error& err) {
  Result<std::vector<Entry>> all = v.matches(query, deleted);
  if (!all.ok() || all->size() < 2) return err;
  std::string lines;
  for (const Entry& e : *all) {
    lines += "\n  " + shortId(e.ID) + "  " + vault::EscapeControls(e.Name);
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
