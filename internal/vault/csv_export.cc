#include "internal/vault/csv_export.h"

#include <string>
#include <string_view>

#include "internal/base/secret.h"

namespace vault {
namespace {

constexpr std::string_view kHeader =
    "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
    "login_username,login_password,login_totp\r\n";

void appendCell(SecretString& row, std::string_view cell) {
  const bool quote =
      cell.find_first_of(",\"\r\n") != std::string_view::npos ||
      (!cell.empty() && (cell.front() == ' ' || cell.back() == ' '));
  if (!quote) {
    row.append(cell);
    return;
  }
  row += '"';
  for (char c : cell) {
    if (c == '"') row += '"';
    row += c;
  }
  row += '"';
}

struct rowCounts {
  bool moreTags = false;
  bool hidden = false;
  bool splitFields = false;
  bool crlf = false;
};

SecretString fieldLines(const Item& item, rowCounts& counts) {
  SecretString out;
  for (const ItemField& f : item.Fields) {
    const std::string_view value = f.Value.Reveal();
    if (!out.empty()) out += '\n';
    out.append(f.Name);
    out.append(": ");
    out.append(value);
    counts.hidden |= f.Hidden;
    counts.splitFields |= f.Name.find(": ") != std::string::npos ||
                          f.Name.find_first_of("\r\n") != std::string::npos ||
                          value.find_first_of("\r\n") != std::string::npos;
  }
  return out;
}

SecretString row(const Item& item, rowCounts& counts) {
  const SecretString fields = fieldLines(item, counts);
  counts.moreTags = item.Tags.size() > 1;
  const bool note = item.Password.empty() && item.Username.empty() &&
                    item.URL.empty() && item.TOTP.empty();
  SecretString out;
  out.reserve(3 * (item.Name.size() + item.Notes.size() + fields.size() +
                   item.URL.size() + item.Username.size() +
                   item.Password.size() + item.TOTP.size()) +
              64 + (item.Tags.empty() ? 0 : 3 * item.Tags.front().size()));
  const std::string_view cells[] = {
      item.Tags.empty() ? std::string_view() : item.Tags.front(),
      "",
      note ? "note" : "login",
      item.Name,
      item.Notes.Reveal(),
      fields.Reveal(),
      "0",
      item.URL,
      item.Username,
      item.Password.Reveal(),
      item.TOTP.Reveal()};
  for (size_t i = 0; i < std::size(cells); ++i) {
    if (i > 0) out += ',';
    appendCell(out, cells[i]);
    counts.crlf |= cells[i].find("\r\n") != std::string_view::npos;
  }
  out += "\r\n";
  return out;
}

}  // namespace

void WriteBitwardenCsv(std::ostream& out,
                       const std::vector<std::vector<Entry>>& entries,
                       std::vector<LeftOut>& leftOut) {
  out << kHeader;
  for (const std::vector<Entry>& versions : entries) {
    if (versions.empty()) continue;
    rowCounts counts;
    const SecretString line = row(versions.back(), counts);
    out << line.Reveal();
    if (counts.moreTags) {
      countLeftOut(leftOut, "tags after the first (CSV has one folder)");
    }
    if (counts.hidden) {
      countLeftOut(leftOut, "hidden fields (CSV shows them plainly)");
    }
    if (counts.splitFields) {
      countLeftOut(leftOut, "fields with \": \" in the name or a line break");
    }
    if (counts.crlf) {
      countLeftOut(leftOut, "CR LF inside values (read back as LF)");
    }
  }
}

}  // namespace vault
