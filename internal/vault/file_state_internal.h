// The vault file as this process last read or wrote it: how a save tells a
// file another process wrote from its own, which versions it may copy from
// the bytes it knows instead of encoding them again, and the base of the
// three-way choice of header and server when another process wrote.
// Library-internal.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/port/disk_file.h"
#include "internal/port/pending_replace.h"
#include "internal/vault/records.h"
#include "internal/vault/vault_scan.h"

namespace vault {

// A save takes moments; a temporary file left this long ago belongs to a
// writer that was killed, not to one still busy. The lock alone would not
// tell: readers write the name cache without it.
inline constexpr std::chrono::hours kLeftoverAge{1};

// What was last read from or written to the path.
struct DiskBase {
  FileIdentity identity;
  // Shared with the versions read from it, whose blobs are still their
  // text there: replacing the base must not free what they point into.
  std::shared_ptr<const FileBytes> bytes;
  Header header;
  std::string server;
  // Where the versions of bytes lie, by their index there, when bytes is
  // in the writer's own layout: a save copies a version's text from here
  // when the version still holds exactly what that text says.
  std::vector<VersionSpan> spans;
};

// The file as another process left it: its bytes and their reading.
struct ReplacedFile {
  FileIdentity identity;
  std::shared_ptr<const FileBytes> bytes;  // shared with doc's versions
  file doc;
  std::vector<VersionSpan> spans;
};

class FileState {
 public:
  FileState();
  explicit FileState(std::string path);
  FileState(FileState&& other) noexcept;
  FileState& operator=(FileState&& other) noexcept;
  ~FileState();

  const std::string& path() const { return path_; }
  // Null before the first read or write: after Create and Import the
  // caller has decided what the path may hold.
  const DiskBase* base() const { return base_ ? &*base_ : nullptr; }
  // How many versions the last write copied from the base's bytes instead
  // of encoding them: the tests' view of whether copying happens at all.
  size_t copiedAtSave() const { return copiedAtSave_; }

  // Takes bytes, read from or written to the path at identity, as the
  // base, with the header and server they hold.
  void remember(FileIdentity identity, std::shared_ptr<const FileBytes> bytes,
                const Header& header, const std::string& server,
                std::vector<VersionSpan> spans);

  // Where the versions of the base's bytes lie, when the reading that took
  // them made no spans: a list made later from those bytes gives them.
  void adoptSpans(std::vector<VersionSpan> spans) {
    if (base_) base_->spans = std::move(spans);
  }

  // Writes the file that the base's bytes are with the versions of tail
  // appended to their list (header, server and cursor those of head),
  // copying the base's bytes rather than encoding them again: the same
  // bytes as encoding the whole document gives. Declines, with nothing
  // written and nothing returned, when the base's list is empty or head
  // does not begin as the base does. On success the bytes written become
  // the base and are returned, with the rows of tail's versions there
  // appended to rows.
  Result<std::optional<std::shared_ptr<const FileBytes>>> writeAppended(
      const file& head, const std::vector<Version>& tail,
      std::vector<VersionRow>& rows);

  // Creates the missing directories of the path (0700) and holds the lock
  // file beside the file the path leads to (a symbolic link followed, so
  // that processes naming the link and its target take turns): <file>.lock,
  // while the lock lives. When another process holds it for wait: "vault
  // is busy: another process holds <file>.lock".
  Result<FileLock> lock(std::chrono::steady_clock::duration wait) const;

  // For the holder of the lock: removes the temporary files that saves of
  // the file and of its name cache left when killed midway, once they are
  // older than kLeftoverAge. Best effort.
  void removeLeftovers() const;

  // The file when another process has replaced it since the base was read
  // or written; nothing when it is still ours (a rewrite with the same
  // bytes only moves the base's identity), is gone, or there is no base.
  // "read <path>: ..." when the file does not parse as a vault.
  Result<std::optional<ReplacedFile>> readIfReplaced();

  // Writes f to a temporary file beside the path (0600, flushed) and
  // renames it over the path. A version that its span in the base still
  // holds exactly is copied from the base's bytes rather than encoded
  // again. On success the bytes written become the base (f's blobs still
  // point where they did: see rebaseBlobs); on error nothing changes.
  Error write(const file& f);

  // Starts writing, on a thread of its own, the base's bytes up to
  // headSize (where its last version ends) to a new file beside the path:
  // a save that then appends to them (writeAppended) writes and flushes
  // only what it adds. Nothing comes of it on a system without such files;
  // any other save, or a new base, drops what was written.
  void writeAhead(size_t headSize);

  // Points the blobs of f's versions at the text of the base's bytes, so
  // that the bytes read or written before are let go. With checked, only a
  // version its span still holds is moved; without, the base must have
  // been written from f's list as it is.
  void rebaseBlobs(file& f, bool checked) const;

 private:
  struct ahead;
  // What writeAhead wrote, when it holds the base's bytes up to headSize;
  // what was written ahead is dropped either way.
  std::optional<PendingReplace> takeAhead(size_t headSize);
  // ReplaceFile(path, whole), finishing first what was written ahead (with
  // tail, the rest of whole) when there is any.
  Result<FileIdentity> replace(std::optional<PendingReplace> ahead,
                               std::string_view whole, std::string_view tail);

  std::string path_;
  std::optional<DiskBase> base_;
  size_t copiedAtSave_ = 0;
  std::unique_ptr<ahead> ahead_;
};

}  // namespace vault
