// The quick reading of a vault file in the exact layout Save writes: the
// versions are filled straight from the bytes, without a JSON tree, per
// member closures or a second pass over every blob. Whatever it does not
// recognise with certainty is left to ReadVaultFile, so an unusual file
// reads (and fails) exactly as it always did.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/vault/entry_key.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"

namespace vault {

// Where one version's object ("{" to "}") lies in the text it was read
// from. The text is in the writer's own layout, so writing the same values
// at the same place would give these very bytes.
struct VersionSpan {
  size_t offset = 0;
  size_t length = 0;
};

// Fills out from text and returns true when text is exactly what WriteJson
// of a file gives under json::Writer::Indented("", " "); otherwise returns
// false and out is unspecified. With spans, one span per version is stored,
// in the order of out.Versions. With owner, which must keep text alive,
// each version's blob stays its text there until it is used (the text is
// still checked to be canonical Base64); without, blobs are decoded.
bool ScanVaultFile(std::string_view text, file& out,
                   std::vector<VersionSpan>* spans = nullptr,
                   const std::shared_ptr<const void>& owner = nullptr);

// The header of text when text begins as the writer writes a vault file,
// without reading any further.
std::optional<Header> ScanVaultHeader(std::string_view text);

// One version of a text in the writer's own layout, as the quick reading
// leaves it: where its object lies, and what finding an entry's newest
// version needs, without a Version (and its id string) of its own. The
// rest is read from its text when it is used.
struct VersionRow {
  EntryKey key;
  int64_t n = 0;
  uint32_t at = 0;      // where its "{" is in the text
  uint32_t length = 0;  // of its object, "{" to "}"
  uint32_t blobSize = 0;
  uint16_t idSize = 0;
  uint16_t blobAt = 0;  // where its Base64 text starts, from at
};
// 40 bytes a version, a hundredth of a big vault's file.
static_assert(sizeof(VersionRow) == 40);

// A vault file's members as ScanVaultRows reads them.
struct ScannedVaultFile {
  Header header;
  std::string server;
  Time cursor;
  bool hasList = false;  // false when the file's list is null
  std::vector<VersionRow> rows;
};

// ScanVaultFile without making the versions: true, with out filled, exactly
// when ScanVaultFile takes text (but for a text of 4 GiB or more, or an id
// of over 65,000 bytes, which only ScanVaultFile takes); the versions are
// left as rows. A big list
// is read in pieces of at least pieceBytes (0: a size that pays for a
// thread each) on threads of their own, with the same outcome.
bool ScanVaultRows(std::string_view text, ScannedVaultFile& out,
                   size_t pieceBytes = 0);
// The rows of the versions of text from from on (where a line break starts
// the next version) to the end of the file, appended to rows; false when
// what is there is not in the writer's layout.
bool ScanVaultRowsFrom(std::string_view text, size_t from,
                       std::vector<VersionRow>& rows);
// The entry id of row in text.
inline std::string_view RowEntryId(std::string_view text,
                                   const VersionRow& row) {
  // The object starts {\n   "entryId": " and the id follows.
  return text.substr(row.at + 17, row.idSize);
}
// The Base64 text of row's blob in text.
inline std::string_view RowBlobText(std::string_view text,
                                    const VersionRow& row) {
  return text.substr(row.at + row.blobAt, row.blobSize);
}
// The version of row, as ScanVaultFile makes it with owner (which keeps
// text alive): the blob stays its text.
Version RowVersion(std::string_view text, const VersionRow& row,
                   const std::shared_ptr<const void>& owner);
// The creation time of row in text, reading no more of it.
Time RowCreatedAt(std::string_view text, const VersionRow& row);
// What BlobNonce gives of the bytes whose canonical Base64 is b64,
// decoding no more than the nonce.
BlobNonceText Base64Nonce(std::string_view b64);
// The same of row's blob.
inline BlobNonceText RowBlobNonce(std::string_view text,
                                  const VersionRow& row) {
  return Base64Nonce(RowBlobText(text, row));
}

// ScanVaultFile when it recognises text, else ReadVaultFile. spans is
// emptied when the general reading was used.
Error ReadVaultText(std::string_view text, file& out,
                    std::vector<VersionSpan>* spans = nullptr,
                    const std::shared_ptr<const void>& owner = nullptr);

// Whether span of text is what writing v there gives: every member of v is
// compared with the text, so a version changed in any way since it was read
// (or a span that belongs to another version) never matches. span must be
// one that ScanVaultFile stored for text.
bool SpanHolds(std::string_view text, const VersionSpan& span,
               const Version& v);

// The Base64 text of the blob of the version at span, or nothing when its
// blob is null. span must be a version's place in text in the writer's own
// layout (as ScanVaultFile or a save found it).
std::optional<std::string_view> BlobTextAt(std::string_view text,
                                           const VersionSpan& span);

}  // namespace vault
