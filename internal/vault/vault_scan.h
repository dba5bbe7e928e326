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
