#include "internal/vault/csv_export.h"

#include <string>
#include <string_view>

#include "internal/base/secret.h"

namespace vault {
namespace {

constexpr std::string_view kHeader =
    "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
    "login_username,login_password,login_totp\r\n";

void appendCell(std::string& row, std::string_view cell) {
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

std::string fieldLines(const Item& item, rowCounts& counts) {
  std::string out;
  for (const ItemField& f : item.Fields) {
    if (!out.empty()) out += '\n';
    out.append(f.Name).append(": ").append(f.Value);
    counts.hidden |= f.Hidden;
    counts.splitFields |= f.Name.find(": ") != std::string::npos ||
                          f.Name.find_first_of("\r\n") != std::string::npos ||
                          f.Value.find_first_of("\r\n") != std::string::npos;
  }
  return out;
}

std::string row(const Item& item, rowCounts& counts) {
  std::string fields = fieldLines(item, counts);
  counts.moreTags = item.Tags.size() > 1;
  const bool note = item.Password.empty() && item.Username.empty() &&
                    item.URL.empty() && item.TOTP.empty();
  std::string out;
  out.reserve(3 * (item.Name.size() + item.Notes.size() + fields.size() +
                   item.URL.size() + item.Username.size() +
                   item.Password.size() + item.TOTP.size()) +
              64 + (item.Tags.empty() ? 0 : 3 * item.Tags.front().size()));
  const std::string_view cells[] = {
      item.Tags.empty() ? std::string_view() : item.Tags.front(),
      "",
      note ? "note" : "login",
      item.Name,
      item.Notes,
      fields,
      "0",
      item.URL,
      item.Username,
      item.Password,
      item.TOTP};
  for (size_t i = 0; i < std::size(cells); ++i) {
    if (i > 0) out += ',';
    appendCell(out, cells[i]);
    counts.crlf |= cells[i].find("\r\n") != std::string_view::npos;
  }
  out += "\r\n";
  WipeString(fields);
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
    std::string line = row(versions.back(), counts);
    out << line;
    WipeString(line);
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
