// Secret references: ks://NAME/FIELD names one field of one entry, so that
// a script, a configuration file or an environment can hold the name of a
// secret instead of the secret (ks read, ks run, ks inject).
#pragma once

#include <string>
#include <string_view>

#include "cmd/ks/commands.h"

namespace ks {

inline constexpr std::string_view kReferencePrefix = "ks://";

struct Reference {
  std::string Name;   // an entry's id, id prefix or name, as ks get takes it
  std::string Field;  // password, user, url, notes, otp or a custom field
};

// Whether text is meant as a reference: it starts with ks://. Such text
// is read as one, and a malformed one is an error rather than plain text.
bool IsReference(std::string_view text);

// Reads ks://NAME/FIELD. The last '/' ends NAME, so a name may hold
// slashes, and spaces when the reference is one word; each part is then
// percent-decoded (%2F puts a slash in a field name, %25 a percent sign,
// %20 a space where words are split). Errors for another prefix, no '/',
// an empty part, or a '%' without two hexadecimal digits after it.
Result<Reference> ParseReference(std::string_view text);

// The value text names in v: NAME is looked up among the live entries as
// ks get looks it up, then FIELD is read. Every error starts with the
// reference as written ("reference \"ks://...\": ...") and never holds a
// value.
Result<vault::SecretString> ResolveReference(const Io& io,
                                             const vault::Vault& v,
                                             std::string_view text);

}  // namespace ks
