// A vault file beyond its JSON syntax: arbitrary bytes read as a vault file,
// unlocked with a fixed vault key, then read every way the programs read it
// (live and deleted entries, each entry's history, lookups by id and name).
// Nothing may crash or hang; a version that does not decrypt is skipped.
// Whenever the quick reading of the writer's own layout takes the bytes, it
// must read them as the general reading does, the writer must give the same
// bytes back, and each version's span must hold that version; its rows must
// be taken exactly then and give the same versions, nonces and times. A
// vault read from a file (as rows where it can) must answer every reading
// as the one read into a document does.
// Seed it with files made under the key below to reach the decrypting paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/vault/entry_key.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_scan.h"

namespace {

using fuzzing::Check;

// The rows of text must be taken exactly when its versions are, and give
// each version as ScanVaultFile does.
void checkRows(std::string_view text, bool quickTook, const vault::file& quick,
               const std::shared_ptr<const std::string>& owner) {
  vault::ScannedVaultFile rows;
  const bool took = vault::ScanVaultRows(*owner, rows);
  Check(took == quickTook);
  // In pieces of any size, as big files are read on threads: the same.
  vault::ScannedVaultFile pieces;
  const size_t pieceBytes = 1 + text.size() % 97;
  Check(vault::ScanVaultRows(*owner, pieces, pieceBytes) == took);
  if (!took) return;
  Check(pieces.rows.size() == rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    Check(pieces.rows[i].at == rows.rows[i].at &&
          pieces.rows[i].length == rows.rows[i].length);
  }
  Check(ToJson(rows.header) == ToJson(quick.Header) &&
        rows.server == quick.Server &&
        rows.hasList == quick.Versions.has_value());
  const size_t count = quick.Versions ? quick.Versions->size() : 0;
  Check(rows.rows.size() == count);
  for (size_t i = 0; i < count; ++i) {
    const vault::VersionRow& row = rows.rows[i];
    const vault::Version& want = (*quick.Versions)[i];
    const vault::Version got = vault::RowVersion(*owner, row, owner);
    Check(vault::ToJson(got) == vault::ToJson(want));
    Check(vault::RowEntryId(*owner, row) == want.EntryID);
    Check(row.key == vault::EntryKey::Of(want.EntryID) && row.n == want.N);
    Check(vault::RowCreatedAt(*owner, row).Equal(want.CreatedAt));
    Check(vault::RowBlobNonce(*owner, row) ==
          vault::BlobNonce(want.Blob.value_or("")));
  }
  if (count > 1) {
    // Read again from the second version on, as a save that appended does.
    std::vector<vault::VersionRow> again(rows.rows.begin(),
                                         rows.rows.begin() + 1);
    const size_t from = rows.rows[0].at + rows.rows[0].length + 1;
    Check(vault::ScanVaultRowsFrom(*owner, from, again));
    Check(again.size() == count && again.back().at == rows.rows.back().at);
  }
}

// Every reading of v, as one text.
vault::SecretString readings(const vault::Vault& v) {
  vault::SecretString out;
  for (bool deleted : {false, true}) {
    vault::Result<std::vector<vault::Entry>> list = v.latest(deleted);
    Check(list.ok());  // with the key held, nothing fails as a whole
    out += vault::ToJson(*list).Reveal();
    vault::Result<std::vector<vault::Entry>> sums = v.summaries(deleted);
    Check(sums.ok());
    out += vault::ToJson(*sums).Reveal();
    for (const vault::Entry& e : *list) {
      vault::Result<std::vector<vault::Entry>> history = v.History(e.ID);
      Check(history.ok());
      out += vault::ToJson(*history).Reveal();
      vault::Result<std::vector<vault::Entry>> found =
          v.matches(e.Name, deleted);
      Check(found.ok() && !found->empty());
      vault::Result<vault::Entry> one = v.find(e.ID, deleted);
      if (one.ok()) {
        out += vault::ToJson(*one).Reveal();
      } else {
        out += one.error().message();
      }
    }
  }
  return out;
}

// The file the vault of this process is read from.
const std::string& filePath() {
  static const std::string path = [] {
    std::string dir = "/tmp/ks-vault-file-fuzz-XXXXXX";
    Check(::mkdtemp(dir.data()) != nullptr);
    return dir + "/vault.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vault::file quick;
  std::vector<vault::VersionSpan> spans;
  // Kept as their text, the blobs must be taken or refused exactly as
  // decoding them is, and compare and read as the decoded ones.
  const auto owned = std::make_shared<const std::string>(text);
  vault::file lazy;
  const bool lazyTook = vault::ScanVaultFile(*owned, lazy, nullptr, owned);
  if (vault::ScanVaultFile(text, quick, &spans)) {
    Check(lazyTook);
    Check(vault::ToJson(lazy) == vault::ToJson(quick));
    for (size_t i = 0; i < spans.size(); ++i) {
      const vault::LazyBlob& a = (*lazy.Versions)[i].Blob;
      const vault::LazyBlob& b = (*quick.Versions)[i].Blob;
      Check(a == b && b == a && a.encodedSize() == b.encodedSize());
      Check(vault::SpanHolds(text, spans[i], (*lazy.Versions)[i]));
      Check(*a == *b);
    }
    vault::file general;
    Check(!vault::ReadVaultFile(text, general));
    Check(vault::ToJson(quick) == vault::ToJson(general));
    vault::json::Writer w = vault::json::Writer::Indented("", " ");
    vault::WriteJson(w, quick);
    Check(w.str() == text);
    Check(spans.size() == (quick.Versions ? quick.Versions->size() : 0));
    for (size_t i = 0; i < spans.size(); ++i) {
      Check(vault::SpanHolds(text, spans[i], (*quick.Versions)[i]));
    }
  } else {
    Check(!lazyTook);
  }
  checkRows(text, lazyTook, lazy, owned);
  vault::Vault v;
  if (vault::ReadVaultText(*owned, vault::VaultInternal::doc(v), nullptr,
                           owned)) {
    return 0;
  }
  Check(!v.UnlockWith(std::string(32, 'k'), std::string(32, 'a')));
  const vault::SecretString want = readings(v);
  // The same bytes read from a file: as rows when the quick reading takes
  // them, with every reading the same.
  {
    std::ofstream out(filePath(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  vault::VaultOptions noCache;
  noCache.nameCacheMinEntries = static_cast<size_t>(-1);
  vault::Result<vault::Vault> fromFile = vault::read(filePath(), noCache);
  Check(fromFile.ok());
  Check(!fromFile->UnlockWith(std::string(32, 'k'), std::string(32, 'a')));
  Check(readings(*fromFile) == want);
  return 0;
}
