// Bringing into the open vault what another process saved to its file since
// this one last read or wrote it, so that two programs sharing a vault (ks
// and ks-mcp, or two ks runs) never drop each other's versions.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/port/disk_file.h"
#include "internal/vault/file_state_internal.h"
#include "internal/vault/records.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_impl_internal.h"
#include "internal/vault/vault_scan.h"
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
    false,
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

namespace {

// Save's quick way for a list still held as rows: when nothing but appends
// changed it, the file is the base's bytes with the new versions after
// them. False when it does not apply and nothing was written.
Result<bool> saveAppended(VaultImpl& d) {
  if (!d.scanned || d.scanned->bytes != d.disk.base()->bytes) return false;
  ScannedLog& log = *d.scanned;
  const size_t want = log.rows.size() + log.tail.size();
  Result<std::optional<std::shared_ptr<const FileBytes>>> written =
      d.disk.writeAppended(d.doc, log.tail, log.rows);
  if (!written.ok()) return written.error();
  if (!*written) return false;
  log.bytes = std::move(**written);
  log.tail.clear();
  log.hasList = true;
  if (log.rows.size() != want) {
    // The rows of what was just written could not be read back: the list
    // is read from the bytes as any file would be.
    file again;
    if (Error err = ReadVaultText(log.bytes->view(), again)) return err;
    d.scanned.reset();
    d.doc.Versions = std::move(again.Versions);
    d.index.drop();
  }
  return true;
}

}  // namespace

Result<std::vector<moved>> saveMerging(Vault& v) {
  VaultImpl& d = VaultImpl::of(v);
  if (Error err = v.CheckWritable()) return err;
  Result<FileLock> lock = d.disk.lock(d.options.lockWait);
  if (!lock.ok()) return lock.error();
  d.disk.removeLeftovers();
  Result<std::optional<ReplacedFile>> now = d.disk.readIfReplaced();
  if (!now.ok()) return now.error();
  if (!*now && d.disk.base() != nullptr) {
    Result<bool> quick = saveAppended(d);
    if (!quick.ok()) return quick.error();
    if (*quick) {
      d.namesFollowDisk();
      return std::vector<moved>();
    }
  }
  d.materialize();
  std::vector<moved> moves;
  // Copied only when another process wrote: a failed write then puts back
  // the vault as it was before the merge.
  std::optional<file> before;
  if (*now) {
    before = d.doc;
    Result<std::vector<moved>> merged = absorb(v, std::move((*now)->doc));
    if (!merged.ok()) return merged.error();
    moves = std::move(*merged);
  }
  if (Error err = d.disk.write(d.doc)) {
    if (before) d.changeDoc() = std::move(*before);
    return err;
  }
  d.namesFollowDisk();
  d.disk.rebaseBlobs(d.doc, false);
  return moves;
}

Result<std::vector<moved>> absorb(Vault& v, file disk) {
  VaultImpl& d = VaultImpl::of(v);
  const DiskBase& base = *d.disk.base();
  if (!isThisVault(v, disk, base.header)) {
    return Errorf("%s: %w", d.disk.path(), kAnotherVault);
  }
  Result<slotMerge> m =
      mergeSlots(v, disk.Versions.value_or(std::vector<Version>()),
                 d.doc.Versions.value_or(std::vector<Version>()), kFileRules);
  if (!m.ok()) return m.error();
  Result<std::vector<renumbered>> moves = installMerged(v, *m);
  if (!moves.ok()) return moves.error();
  file& f = d.doc;
  f.Header = threeWay(f.Header, disk.Header, base.header, sameHeader);
  f.Server = threeWay(f.Server, disk.Server, base.server,
                      std::equal_to<std::string>());
  if (disk.Cursor.After(f.Cursor)) f.Cursor = disk.Cursor;
  std::vector<moved> ours;
  for (renumbered& r : *moves) {
    if (r.side == Side::kIncoming)
      ours.push_back({std::move(r.id), r.from, r.to});
  }
  return ours;
}

Error VaultInternal::changeLocked(Vault& v, const LockedChange& c) {
  VaultImpl& d = VaultImpl::of(v);
  Result<FileLock> lock = d.disk.lock(d.options.lockWait);
  if (!lock.ok()) return lock.error();
  if (Error err = v.Refresh()) return err;
  Result<bool> write = c.change();
  if (!write.ok()) return write.error();
  if (!*write) return Error();
  if (Error err = d.disk.write(d.doc)) {
    c.undo();
    return err;
  }
  d.namesFollowDisk();
  d.disk.rebaseBlobs(d.doc, false);
  return Error();
}

Error Vault::Refresh() {
  VaultImpl& d = *impl_;
  Result<std::optional<ReplacedFile>> now = d.disk.readIfReplaced();
  if (!now.ok()) return now.error();
  if (!*now) return Error();
  d.materialize();
  ReplacedFile& r = **now;
  // What was read becomes the base, whatever memory keeps of ours.
  Header header = r.doc.Header;
  std::string server = r.doc.Server;
  Result<std::vector<moved>> merged = absorb(*this, std::move(r.doc));
  if (!merged.ok()) return merged.error();
  d.remember(r.identity, std::move(r.bytes), header, server,
             std::move(r.spans));
  d.disk.rebaseBlobs(d.doc, true);
  return Error();
}

}  // namespace vault
