// CSV import: maps the columns of a browser's or password manager's export
// through a fixed alias table and adds one entry per new, non-empty row.
// This is the only file that uses Boost.URL.
#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/secret.h"
#include "internal/base/unicode.h"
#include "internal/vault/csv.h"
#include "internal/vault/import_internal.h"
#include "internal/vault/tags.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_impl_internal.h"

namespace vault {
namespace {

enum Column : size_t {
  kName,
  kURL,
  kUser,
  kPass,
  kNotes,
  kTotp,
  kFolder,   // one tag
  kGroup,    // a KeePassXC group path, its first step the root group
  kTagList,  // tags separated by commas
  kFields,   // Bitwarden's custom fields, "name: value" one per line
  kColumnCount
};

struct alias {
  std::string_view header;  // cleaned up: no BOM, trimmed, lower case
  Column column;
};

constexpr alias kAliases[] = {
    {"name", kName},
    {"title", kName},
    {"url", kURL},
    {"login_uri", kURL},
    {"website", kURL},
    {"username", kUser},
    {"login_username", kUser},
    {"login", kUser},
    {"password", kPass},
    {"login_password", kPass},
    {"note", kNotes},
    {"notes", kNotes},
    {"extra", kNotes},  // LastPass
    {"folder", kFolder},
    {"grouping", kFolder},      // LastPass
    {"group", kGroup},          // KeePassXC
    {"tags", kTagList},         // 1Password
    {"collections", kTagList},  // Bitwarden's organisation export
    {"fields", kFields},
    {"totp", kTotp},
    {"login_totp", kTotp},
    {"otpauth", kTotp},
    {"otp", kTotp},
    {"one-time password", kTotp},
};

// Columns that exporters fill with their own bookkeeping (kinds, flags,
// ids, times), which no one needs to move elsewhere: never reported as
// left behind.
constexpr std::string_view kBookkeeping[] = {
    "type",     "favorite",      "fav",          "reprompt",
    "archived", "guid",          "httprealm",    "formactionorigin",
    "icon",     "timecreated",   "timelastused", "timepasswordchanged",
    "created",  "last modified",
};

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Canonical column -> index of the header cell that supplies it.
using columnMap = std::array<std::optional<size_t>, kColumnCount>;

std::string cleanHeader(std::string_view cell) {
  if (cell.starts_with(kBOM)) cell.remove_prefix(kBOM.size());
  return std::string(TrimSpace(cell));
}

columnMap mapColumns(const std::vector<SecretString>& header) {
  columnMap cols;
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string key = Lower(cleanHeader(header[i].Reveal()));
    for (const alias& a : kAliases) {
      if (a.header != key) continue;
      // The leftmost of several cells naming one column wins.
      if (!cols[a.column]) cols[a.column] = i;
      break;
    }
  }
  return cols;
}

// The columns nothing takes and that may hold the user's own data (custom
// fields, folders, tags, whatever an exporter adds that is not ours), with
// the number of rows that hold something in each.
class untakenColumns {
 public:
  untakenColumns(const std::vector<SecretString>& header,
                 const columnMap& cols) {
    for (size_t i = 0; i < header.size(); ++i) {
      if (std::find(cols.begin(), cols.end(), i) != cols.end()) continue;
      std::string name = cleanHeader(header[i].Reveal());
      const std::string key = Lower(name);
      if (std::find(std::begin(kBookkeeping), std::end(kBookkeeping), key) !=
          std::end(kBookkeeping)) {
        continue;
      }
      columns_.push_back({i, Vault::LeftBehind{std::move(name), 0}});
    }
  }
  void count(const std::vector<SecretString>& rec) {
    for (auto& [index, left] : columns_) {
      if (index < rec.size() && !TrimSpace(rec[index].Reveal()).empty()) {
        ++left.rows;
      }
    }
  }
  std::vector<Vault::LeftBehind> holdingData() const {
    std::vector<Vault::LeftBehind> out;
    for (const auto& [index, left] : columns_) {
      if (left.rows > 0) out.push_back(left);
    }
    return out;
  }

 private:
  std::vector<std::pair<size_t, Vault::LeftBehind>> columns_;
};

// The header as read, for the error message: ["a" "b"]. The names help a
// user whose exporter chose other ones, but a binary file or a file of data
// would flood the message (and may hold secrets): at most 8 cells of at most
// 40 bytes each, "…" marking what was left out.
std::string quoteList(const std::vector<SecretString>& cells) {
  constexpr size_t kMaxCells = 8;
  constexpr size_t kMaxCellBytes = 40;
  std::string out = "[";
  for (size_t i = 0; i < cells.size() && i < kMaxCells; ++i) {
    if (i > 0) out += ' ';
    std::string_view cell = cells[i].Reveal();
    if (cell.size() <= kMaxCellBytes) {
      out += Quote(cell);
      continue;
    }
    size_t cut = kMaxCellBytes;
    // Back off to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(cell[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    out += Quote(cell.substr(0, cut));
    out += "\u2026";
  }
  if (cells.size() > kMaxCells) out += " \u2026";
  out += ']';
  return out;
}

// Whether a header row holds a URL or an email address: a first row of data
// rather than column names.
bool looksLikeData(const std::vector<SecretString>& cells) {
  for (const SecretString& cell : cells) {
    const std::string_view c = cell.Reveal();
    if (c.find("://") != std::string_view::npos ||
        c.find('@') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Moves the cell of column c out of rec; empty when the header has no such
// column or the record is too short. No two columns share a cell.
SecretString takeCell(std::vector<SecretString>& rec, const columnMap& cols,
                      Column c) {
  if (!cols[c] || *cols[c] >= rec.size()) return {};
  return std::move(rec[*cols[c]]);
}

SecretString takeTrimmed(std::vector<SecretString>& rec, const columnMap& cols,
                         Column c) {
  return SecretString(TrimSpace(takeCell(rec, cols, c).Reveal()));
}

// For the columns that are no secret: the name, the user, the URL, tags.
std::string takePlain(std::vector<SecretString>& rec, const columnMap& cols,
                      Column c) {
  return std::string(takeTrimmed(rec, cols, c).Reveal());
}

// The steps of a KeePassXC group path after its root group, which every
// path starts with, joined by '/': "Root/Web/Dev" is the tag "Web/Dev", and
// an entry right in the root group has none.
std::string_view groupTag(std::string_view path) {
  const size_t slash = path.find('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : path.substr(slash + 1);
}

// Bitwarden's fields cell: one "name: value" per line. A line without the
// separator is a name with an empty value; blank lines are nothing.
std::vector<ItemField> parseFieldLines(std::string_view cell) {
  std::vector<ItemField> out;
  out.reserve(static_cast<size_t>(std::count(cell.begin(), cell.end(), '\n')) +
              1);
  while (!cell.empty()) {
    const size_t nl = cell.find('\n');
    std::string_view line = cell.substr(0, nl);
    cell =
        nl == std::string_view::npos ? std::string_view() : cell.substr(nl + 1);
    if (TrimSpace(line).empty()) continue;
    ItemField f;
    const size_t sep = line.find(": ");
    f.Name = std::string(TrimSpace(line.substr(0, sep)));
    if (sep != std::string_view::npos) f.Value.assign(line.substr(sep + 2));
    out.push_back(std::move(f));
  }
  return out;
}

// The row's tags, in the order of the columns' table: folder, group, list.
void takeTags(std::vector<SecretString>& rec, const columnMap& cols,
              std::vector<std::string>& tags) {
  AddTag(tags, takePlain(rec, cols, kFolder));
  AddTag(tags, groupTag(takePlain(rec, cols, kGroup)));
  const SecretString list = takeCell(rec, cols, kTagList);
  std::string_view rest = list.Reveal();
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    AddTag(tags, rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view()
                                           : rest.substr(comma + 1);
  }
}

// The row's item before naming; the password keeps its spaces.
Item rowItem(std::vector<SecretString>& rec, const columnMap& cols) {
  Item item;
  item.Name = takePlain(rec, cols, kName);
  item.Username = takePlain(rec, cols, kUser);
  item.Password = takeCell(rec, cols, kPass);
  item.URL = takePlain(rec, cols, kURL);
  item.Notes = takeTrimmed(rec, cols, kNotes);
  item.TOTP = takeTrimmed(rec, cols, kTotp);
  item.Fields = parseFieldLines(takeCell(rec, cols, kFields).Reveal());
  takeTags(rec, cols, item.Tags);
  return item;
}

// The host and port of s as a URI reference, as a view into s; nullopt when
// s does not parse or has no host and port.
std::optional<std::string_view> hostAndPort(std::string_view s) {
  boost::system::result<boost::urls::url_view> u =
      boost::urls::parse_uri_reference(s);
  if (!u || !u->has_authority()) return std::nullopt;
  // Boost.URL 1.81 lets a path follow the authority without a '/'
  // ("https://host:abc/" parses as host "host:" and path "abc/"); such a
  // text is no URL.
  const boost::urls::pct_string_view auth = u->encoded_authority();
  const size_t authEnd =
      static_cast<size_t>(auth.data() - s.data()) + auth.size();
  if (authEnd > s.size()) return std::nullopt;
  if (authEnd < s.size() &&
      std::string_view("/?#").find(s[authEnd]) == std::string_view::npos) {
    return std::nullopt;
  }
  const boost::urls::pct_string_view hp = u->encoded_host_and_port();
  if (hp.empty()) return std::nullopt;
  return std::string_view(hp.data(), hp.size());
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme and authority of s ("https://host:1"), when s has an
// authority; otherwise empty.
std::string_view authorityPrefix(std::string_view s) {
  size_t start = 0;
  if (s.starts_with("//")) {
    start = 2;
  } else {
    const size_t sep = s.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    const std::string_view scheme = s.substr(0, sep);
    if (!std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) return {};
    start = sep + 3;
  }
  return s.substr(0, s.find_first_of("/?#", start));
}

enum class rowOutcome { kImported, kSkipped };

// Appends the record as a new entry (without saving) unless it holds nothing
// worth storing or seen covers it.
Result<rowOutcome> importRow(Vault& v, std::vector<SecretString>& rec,
                             const columnMap& cols, DuplicateIndex& seen) {
  Item item = rowItem(rec, cols);
  if (!worthStoring(item)) return rowOutcome::kSkipped;
  if (item.Name.empty()) item.Name = hostOrURL(item.URL);
  if (seen.covers(item)) return rowOutcome::kSkipped;
  Result<Vault::PutResult> put = v.append("", item);
  if (put.ok()) seen.add(item);
  if (!put.ok()) return put.error();
  return rowOutcome::kImported;
}

}  // namespace

std::string hostOrURL(std::string_view url) {
  if (url.empty()) return "(unnamed)";
  // Control characters make the text no URL at all.
  const bool hasControl = std::any_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (hasControl) return std::string(url);
  // The URL grammar is ASCII, but exports hold international host names and
  // paths. Each byte beyond ASCII is stood in for by '~', which is allowed
  // wherever a host, user information, path, query or fragment allows a
  // letter but never in a scheme, so every position found is also valid in
  // url.
  std::string ascii(url);
  for (char& c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '~';
  }
  std::optional<std::string_view> hp = hostAndPort(ascii);
  // A path or query with characters the grammar forbids (spaces, braces)
  // is common in exports and says nothing about the host, so the scheme
  // and authority alone get a second chance.
  if (!hp) hp = hostAndPort(authorityPrefix(ascii));
  if (!hp) return std::string(url);
  return std::string(url.substr(hp->data() - ascii.data(), hp->size()));
}

Vault::ImportCounts Vault::ImportCSV(std::istream& source) {
  CSVReader reader(source);
  Result<std::vector<SecretString>> header = reader.Read();
  if (!header.ok()) {
    return {0, 0, Errorf("reading CSV header: %w", header.error())};
  }
  const columnMap cols = mapColumns(*header);
  if (!cols[kPass] || (!cols[kName] && !cols[kURL])) {
    Error err = Errorf(
        "unrecognised CSV header %s: need a password column and a name or url "
        "column",
        quoteList(*header));
    if (looksLikeData(*header)) {
      err = Errorf(
          "%w\n(its first line looks like data, not column names: the file "
          "seems to have no header row)",
          err);
    }
    return {0, 0, err};
  }

  untakenColumns untaken(*header, cols);
  DuplicateIndex seen;
  if (Error err = indexLiveEntries(*this, seen)) return {0, 0, err};

  // Rows are appended in memory and the file is written once at the end:
  // a save per row would make an import of n rows rewrite the file n times.
  // Every return below this point passes the save, so rows imported before
  // a failure are kept on disk all the same.
  ImportCounts counts;
  const VaultImpl::appendMark mark = impl_->markAppends();
  for (;;) {
    Result<std::vector<SecretString>> rec = reader.Read();
    if (!rec.ok()) {
      if (!Is(rec.error(), kEOF)) counts.err = rec.error();
      break;
    }
    untaken.count(*rec);
    Result<rowOutcome> row = importRow(*this, *rec, cols, seen);
    if (!row.ok()) {
      counts.err = row.error();
      break;
    }
    if (*row == rowOutcome::kImported) {
      ++counts.imported;
    } else {
      ++counts.skipped;
    }
  }
  counts.leftBehind = untaken.holdingData();
  if (counts.imported == 0) return counts;
  // A failed save outranks the error that ended the import, and leaves no
  // row stored: the count says what is on disk, as a failed save of the
  // first row would. The rows leave memory too, or a later save or sync
  // would store what was reported as not imported.
  if (Error saved = Save()) {
    impl_->restoreAppended(mark);
    counts.err = saved;
    counts.imported = 0;
  }
  return counts;
}

}  // namespace vault
