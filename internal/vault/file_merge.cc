// Bringing into the open vault what another process saved to its file since
// this one last read or wrote it, so that two programs sharing a vault (ks
// and ks-mcp, or two ks runs) never drop each other's versions.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/vault/records.h"
#include "internal/vault/vault.h"
#include "internal/vault/version_merge.h"

namespace vault {
namespace {

// held: the versions in the file; incoming: this process's. Every edit
// survives: a slot goes to the version the server acknowledged, else to the
// file's copy, which other processes may already have shown under that
// number; the other edit moves to its entry's next number.
const slotRules kFileRules = {
    [](Version& inFile, const Version& ours) {
      if (inFile.ServerTime.IsZero()) inFile.ServerTime = ours.ServerTime;
    },
    [](const Version& inFile, const Version& ours) {
      return inFile.ServerTime.IsZero() && !ours.ServerTime.IsZero();
    },
    true,
};

bool sameHeader(const Header& a, const Header& b) {
  return ToJson(a) == ToJson(b);
}

// Whether the file is this vault's. A wrapped key that this process read,
// wrote or holds proves it at once. Any other wrapped key is what a master
// password changed elsewhere leaves, but also what a different vault has;
// then only a version that opens under the vault key held here proves the
// file ours (the key never changes with the password). A file with neither
// proof, a fresh vault copied over ours for one, is taken for another
// vault: merging it would file our versions under a header whose password
// cannot open them.
bool isThisVault(const Vault& v, const file& disk, const Header& base) {
  const std::optional<std::string>& wrapped = disk.Header.WrappedKey;
  if (wrapped &&
      (wrapped == base.WrappedKey || wrapped == v.doc().Header.WrappedKey)) {
    return true;
  }
  if (!disk.Versions) return false;
  for (const Version& ver : *disk.Versions) {
    if (v.decrypt(ver).ok()) return true;
  }
  return false;
}

// The one of ours and theirs that changed since base: theirs when both did,
// since another process may have changed the master password or logged in,
// and its header is the one its password opens.
template <typename T, typename Same>
const T& threeWay(const T& ours, const T& theirs, const T& base, Same same) {
  return same(theirs, base) ? ours : theirs;
}

}  // namespace

Result<std::optional<Vault::replaced>> Vault::readIfReplaced() {
  if (!disk_) return std::optional<replaced>();
  Result<std::optional<FileIdentity>> now = StatFile(path_);
  if (!now.ok()) return now.error();
  // A file removed since is not merged; the next save writes ours again.
  if (!*now || **now == disk_->identity) return std::optional<replaced>();
  Result<FileContent> content = ReadWhole(path_);
  if (!content.ok()) return content.error();
  // Rewritten with the same bytes (a save that changed nothing, a copy):
  // still ours.
  if (content->bytes == *disk_->bytes) {
    disk_->identity = content->identity;
    return std::optional<replaced>();
  }
  replaced r{content->identity,
             std::make_shared<const FileBytes>(std::move(content->bytes)),
             file{}, {}};
  Error err = ReadVaultText(r.bytes->view(), r.doc, &r.spans, r.bytes);
  if (err) return Errorf("read %s: %w", path_, err);
  return std::optional<replaced>(std::move(r));
}

Result<std::vector<Vault::moved>> Vault::absorb(file disk) {
  if (!isThisVault(*this, disk, disk_->header)) {
    return Errorf("%s: %w", path_, kAnotherVault);
  }
  Result<slotMerge> m =
      mergeSlots(*this, disk.Versions.value_or(std::vector<Version>()),
                 f_.Versions.value_or(std::vector<Version>()), kFileRules);
  if (!m.ok()) return m.error();
  Result<std::vector<renumbered>> moves = installMerged(*this, *m);
  if (!moves.ok()) return moves.error();
  f_.Header = threeWay(f_.Header, disk.Header, disk_->header, sameHeader);
  f_.Server = threeWay(f_.Server, disk.Server, disk_->server,
                       std::equal_to<std::string>());
  if (disk.Cursor.After(f_.Cursor)) f_.Cursor = disk.Cursor;
  std::vector<moved> ours;
  for (renumbered& r : *moves) {
    if (r.side == Side::kIncoming)
      ours.push_back({std::move(r.id), r.from, r.to});
  }
  return ours;
}

Error Vault::Refresh() {
  Result<std::optional<replaced>> now = readIfReplaced();
  if (!now.ok()) return now.error();
  if (!*now) return Error();
  replaced& r = **now;
  // What was read becomes the base, whatever memory keeps of ours.
  Header header = r.doc.Header;
  std::string server = r.doc.Server;
  Result<std::vector<moved>> merged = absorb(std::move(r.doc));
  if (!merged.ok()) return merged.error();
  remember(r.identity, std::move(r.bytes), header, server,
           std::move(r.spans));
  rebaseBlobs(true);
  return Error();
}

}  // namespace vault
