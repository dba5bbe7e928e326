// The CSV export, in Bitwarden's column layout: the one most password
// managers and browsers import.
#pragma once

#include <ostream>
#include <vector>

#include "internal/vault/import.h"
#include "internal/vault/records.h"

namespace vault {

// The header folder,favorite,type,name,notes,fields,reprompt,login_uri,
// login_username,login_password,login_totp, then one row per entry from
// its newest version (the last of each list): the first tag as the folder,
// type "login" unless the entry has only a name, notes and fields (then
// "note"), the fields as "name: value" lines, reprompt 0. Fields are
// quoted where RFC 4180 needs it and where they begin or end with a space;
// rows end in CR LF. Counted in leftOut, per entry: tags after the first,
// hidden fields (the layout has no hiding), fields that do not survive the
// line-per-field form (a name holding ": " or a line break, a value holding
// a line break), and CR LF inside a value (read back as LF). The stream's
// state tells whether writing worked.
void WriteBitwardenCsv(std::ostream& out,
                       const std::vector<std::vector<Entry>>& entries,
                       std::vector<LeftOut>& leftOut);

}  // namespace vault
