// The platform's file calls for the vault file (and the server's database
// copies): whole reads, the identity that tells whether another process has
// replaced a file, durable atomic replacement, and the lock that keeps
// writers apart. POSIX and Windows
// bodies stand side by side in disk_file.cc and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace vault {

// What identifies one state of a file cheaply: every replacement by rename
// brings a new file (device and inode, or volume and file index), and a write
// in place changes the size or the modification time, and the change time,
// which no program can set back (a copy made to keep another file's size and
// times still differs in it). Two equal identities may still hide different
// bytes in rare cases (an inode reused within one timestamp tick), so a
// caller that must be sure compares the bytes too.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNanos = 0;
  int64_t ctimeNanos = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileContent;

// The bytes of a file as read, or of a text written to it. A read fills
// fresh memory straight from the file: a string would first be zero-filled
// page by page, which for a large vault cost about as much as the read.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(std::string text) : text_(std::move(text)) {}
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view view() const {
    return raw_ != nullptr ? std::string_view(raw_, size_) : text_;
  }
  // Makes the bytes those before keep followed by more, in place, when the
  // memory read into has room for them (a read leaves some): the bytes
  // before keep stay where they are, so views of them stay valid. False,
  // with nothing changed, when there is no room.
  bool ExtendInPlace(size_t keep, std::string_view more);
  bool operator==(const FileBytes& o) const { return view() == o.view(); }

 private:
  friend Result<FileContent> ReadWhole(const std::string&);
  void release();
  std::string text_;
  // Memory of its own (POSIX), reserved whole before the read.
  char* raw_ = nullptr;
  size_t size_ = 0;
  size_t reserved_ = 0;
};

struct FileContent {
  FileBytes bytes;
  FileIdentity identity;  // of the very file the bytes came from
};

// Reads the whole file. Errors name the path: "open /x: no such file or
// directory".
Result<FileContent> ReadWhole(const std::string& path);

// The identity of the file at path; nullopt when nothing is there. Other
// failures are errors naming the path.
Result<std::optional<FileIdentity>> StatFile(const std::string& path);

// Whether the file system reports anything at path. A failure to ask counts
// as nothing there.
bool PathExists(const std::string& path);

// The absolute path of the file at path, the one name every process gives
// it: symbolic links resolved, and on Windows in the letter case the file
// system keeps (C:\..., without the \\?\ prefix). An error naming path when
// nothing is there.
Result<std::string> CanonicalPath(const std::string& path);

// Removes the file at path: whether one was there. Other failures are
// errors naming the path.
Result<bool> RemoveFileIfThere(const std::string& path);

// Creates the directory part of path and its missing parents, each 0700.
// An existing directory is fine; anything else at one of the paths is an
// error.
Error MakeParentDirs(const std::string& path);

// The file that path names once its symbolic links are followed (a chain
// of them, each relative one taken from the directory of the link): path
// itself, as given, when it is no link; else the last target, in its
// directory's canonical form, even when nothing is there. Errors name the
// path: "resolve /x: too many levels of symbolic links". (Windows: the
// final path of a link that leads to a file.)
Result<std::string> ResolveLinks(const std::string& path);

// Whether there is a file at path (links followed) that its owner may not
// write: no owner write bit, or on Windows the read-only attribute. Nothing
// there, or a failure to look, is false; the write that follows says why.
bool IsReadOnlyFile(const std::string& path);

// Replaces the file at path with data, so that a crash leaves either the old
// file or the new one: a temporary file with a name no other writer uses,
// beside path, 0600, flushed to disk, renamed over path, and the directory
// flushed. A path that is a symbolic link is written through: the steps
// happen beside the file it leads to (ResolveLinks), and the link stays. A
// failed call removes its temporary file and leaves path as it was. Returns
// the identity of the file now at path.
Result<FileIdentity> ReplaceFile(const std::string& path,
                                 std::string_view data);

// Returned by AppendToFile when the file at path is not the one expected.
inline const Error kFileNotExpected =
    Error::Sentinel("file is not the one expected");

// Appends data to the file at path when it is still the file of identity
// expected (else kFileNotExpected, and nothing is written), without
// flushing it to disk: for derived files that a torn write only makes
// useless. Returns the file's identity after the append.
Result<FileIdentity> AppendToFile(const std::string& path,
                                  std::string_view data,
                                  const FileIdentity& expected);

// The same replacement for a file that something else writes by name (a
// database library making a copy, say): creates the temporary file beside
// path (through links, as ReplaceFile), empty and 0600, and calls write with
// its name; once write returns success, flushes the file to disk, renames
// it over path and flushes the directory. When write or a later step fails,
// the temporary file is removed and path is left as it was; write's own
// error comes back as it is. Files that write makes beside the temporary
// one are its own to remove.
Error ReplaceFileWith(
    const std::string& path,
    const std::function<Error(const std::string& tempPath)>& write);

// Removes what replacements of the file at path left when their process
// was killed midway: the temporary files ReplaceFile and ReplaceFileWith
// name for it (path, ".tmp-" and exactly the unique part they add), beside
// it, that are regular files of this user last changed more than minAge
// ago. path is taken as named (pass ResolveLinks's answer for a link). The
// caller keeps other writers of path out meanwhile, or picks a minAge that
// no write takes. Best effort: what cannot be listed or removed stays.
// Returns how many files went.
size_t RemoveStaleTemporaries(const std::string& path,
                              std::chrono::seconds minAge);

// An exclusive lock on a lock file, held until the object dies. The lock
// belongs to the open file, so the system drops it when its holder ends,
// even by kill -9: a crashed writer never blocks the next one. The lock file
// itself is never deleted, since deleting it would let two writers lock two
// different files of the same name.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> LockFile(const std::string&,
                                   std::chrono::steady_clock::duration);
  void release();
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

// Returned by LockFile when another holder kept the lock for the whole wait.
inline const Error kLockHeld = Error::Sentinel("lock held by another process");

// Opens path (creating it 0600 if missing) and takes the exclusive lock,
// trying again every few milliseconds until wait has passed; then kLockHeld.
// Other failures are errors naming the path.
Result<FileLock> LockFile(const std::string& path,
                          std::chrono::steady_clock::duration wait);

}  // namespace vault
