#include "internal/vault/import.h"

#include <algorithm>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>

#include "internal/base/secret.h"
#include "internal/vault/bitwarden_json.h"
#include "internal/vault/entries_json.h"
#include "internal/vault/import_internal.h"
#include "internal/vault/keepass_xml.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace vault {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr size_t kMaxExportBytes = size_t{256} << 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What was read to tell the format, then the rest of the stream: the CSV
// reader sees the file from its first byte, as if nothing had been read.
class replayBuf : public std::streambuf {
 public:
  replayBuf(std::string head, std::streambuf* rest)
      : head_(std::move(head)), rest_(rest) {
    setg(head_.data(), head_.data(), head_.data() + head_.size());
  }

 protected:
  int_type underflow() override { return rest_->sgetc(); }
  int_type uflow() override { return rest_->sbumpc(); }

 private:
  std::string head_;
  std::streambuf* rest_;
};

// A byte-order mark and white space, as far as they go, then one byte more
// (the one that tells the format) when there is one.
std::string readHead(std::istream& in) {
  std::string head;
  for (;;) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) return head;
    head += static_cast<char>(c);
    const std::string_view h = head;
    const bool inBOM = h.size() <= kBOM.size() && kBOM.starts_with(h);
    if (!inBOM && !isBlank(head.back())) return head;
  }
}

// The rest of in after head, up to kMaxExportBytes in all: every password
// of the export, read straight into a secret.
Result<SecretString> readRest(std::istream& in, std::string_view head) {
  constexpr size_t kChunk = 1 << 16;
  SecretString text(head);
  for (;;) {
    const size_t had = text.size();
    text.resize(had + kChunk);
    in.read(text.data() + had, kChunk);
    text.resize(had + static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxExportBytes) {
      return Errorf("the export is larger than %d MiB", kMaxExportBytes >> 20);
    }
    if (!in) break;
  }
  if (in.bad()) return Errorf("reading the export failed");
  return text;
}

Result<ParsedExport> parse(ImportFormat format, std::string_view text) {
  switch (format) {
    case ImportFormat::kBitwardenJSON:
      return ReadBitwardenJson(text);
    case ImportFormat::kEntriesJSON:
      return ReadEntriesJson(text);
    case ImportFormat::kKeePassXML:
      return ReadKeePassXml(text);
    case ImportFormat::kCSV:
      break;
  }
  return Errorf("no reader for %s", FormatName(format));
}

// The export in the rest of in, read whole and parsed; the text is dropped
// on return.
Result<ParsedExport> readExport(std::istream& in, std::string_view head,
                                ImportFormat format) {
  Result<SecretString> text = readRest(in, head);
  if (!text.ok()) return text.error();
  return parse(format, text->Reveal());
}

ImportSummary importCSV(Vault& v, std::istream& in, std::string head) {
  replayBuf buf(std::move(head), in.rdbuf());
  std::istream replay(&buf);
  Vault::ImportCounts counts = v.ImportCSV(replay);
  ImportSummary out;
  out.imported = counts.imported;
  out.skipped = counts.skipped;
  out.err = counts.err;
  for (Vault::LeftBehind& l : counts.leftBehind) {
    out.leftOut.push_back({std::move(l.column), l.rows});
  }
  return out;
}

// Takes the versions appended after the first size back out of memory, as
// a failed save of them requires; a list that did not exist goes again.
void truncateTo(Vault& v, bool hadList, size_t size) {
  std::optional<std::vector<Version>>& list = VaultInternal::doc(v).Versions;
  if (!list) return;
  if (size == 0 && !hadList) {
    list.reset();
  } else if (list->size() > size) {
    list->resize(size);
  }
}

void wipeParsed(ParsedExport& parsed) {
  // Each item wipes itself as it goes.
  parsed.entries.clear();
}

}  // namespace

std::string_view FormatName(ImportFormat format) {
  switch (format) {
    case ImportFormat::kCSV:
      return "CSV";
    case ImportFormat::kBitwardenJSON:
      return "Bitwarden JSON";
    case ImportFormat::kEntriesJSON:
      return "JSON";
    case ImportFormat::kKeePassXML:
      return "KeePass XML";
  }
  return "CSV";
}

ImportFormat SniffFormat(std::string_view head) {
  if (head.starts_with(kBOM)) head.remove_prefix(kBOM.size());
  while (!head.empty() && isBlank(head.front())) head.remove_prefix(1);
  if (head.empty()) return ImportFormat::kCSV;
  switch (head.front()) {
    case '<':
      return ImportFormat::kKeePassXML;
    case '[':
      return ImportFormat::kEntriesJSON;
    case '{':
      return ImportFormat::kBitwardenJSON;
    default:
      return ImportFormat::kCSV;
  }
}

namespace {

// Appends every revision of e as the versions of one new entry, noting
// each one's time; on an error none of them stays.
Error appendEntry(Vault& v, const ImportedEntry& e, bool hadList, size_t start,
                  std::vector<Time>& times) {
  std::string id;
  const size_t mark = times.size();
  for (const ImportedEntry::Revision& r : e.revisions) {
    Result<Vault::PutResult> put = v.append(id, r.item);
    if (!put.ok()) {
      truncateTo(v, hadList, start + mark);
      times.resize(mark);
      return put.error();
    }
    id = put->id;
    times.push_back(r.at);
  }
  return Error();
}

// A version's time is when it was made on some device: the export's own
// time where it gives one that has passed, in UTC as the file keeps it.
void applyTimes(Vault& v, size_t start, const std::vector<Time>& times) {
  const Time now = Time::Now();
  std::vector<Version>& list = *VaultInternal::doc(v).Versions;
  for (size_t i = 0; i < times.size(); ++i) {
    const Time& at = times[i];
    if (at.IsZero() || at.After(now)) continue;
    list[start + i].CreatedAt = Time::FromUnix(at.UnixSeconds(), at.Nanos());
  }
}

}  // namespace

ImportSummary storeEntries(Vault& v, ParsedExport& parsed,
                           DuplicateIndex& index) {
  ImportSummary out;
  const file& before = static_cast<const Vault&>(v).doc();
  const bool hadList = before.Versions.has_value();
  const size_t start = hadList ? before.Versions->size() : 0;
  std::vector<Time> times;  // of each version appended, in order
  for (ImportedEntry& e : parsed.entries) {
    if (e.revisions.empty() || e.revisions.back().item.Deleted ||
        !worthStoring(e.revisions.back().item)) {
      ++out.skipped;
      continue;
    }
    for (ImportedEntry::Revision& r : e.revisions) {
      if (r.item.Name.empty()) r.item.Name = hostOrURL(r.item.URL);
    }
    if (index.covers(e.revisions.back().item)) {
      ++out.skipped;
      continue;
    }
    out.err = appendEntry(v, e, hadList, start, times);
    if (out.err) break;
    index.add(e.revisions.back().item);
    ++out.imported;
  }
  wipeParsed(parsed);
  if (out.imported == 0) return out;
  applyTimes(v, start, times);
  if (Error saved = v.Save()) {
    truncateTo(v, hadList, start);
    out.err = saved;
    out.imported = 0;
  }
  return out;
}

ImportSummary ImportFile(Vault& v, std::istream& in) {
  std::string head = readHead(in);
  const ImportFormat format = SniffFormat(head);
  if (format == ImportFormat::kCSV) {
    ImportSummary out = importCSV(v, in, std::move(head));
    out.format = format;
    return out;
  }
  ImportSummary out;
  out.format = format;
  Result<ParsedExport> parsed = readExport(in, head, format);
  if (!parsed.ok()) {
    out.err = parsed.error();
    return out;
  }
  DuplicateIndex index;
  if (Error err = indexLiveEntries(v, index)) {
    out.err = err;
    return out;
  }
  ImportSummary stored = storeEntries(v, *parsed, index);
  stored.format = format;
  stored.leftOut = std::move(parsed->leftOut);
  return stored;
}

}  // namespace vault
