// A replacement of a file whose content is known in part before the rest:
// the first part is written to a new file beside it ahead of time, so that
// finishing the replacement writes and flushes only the rest. POSIX and
// Windows bodies stand side by side in pending_replace.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/port/disk_file.h"

namespace vault {

class PendingReplace {
 public:
  // Writes head to a new file without a name in the directory of path,
  // 0600, and flushes it to disk: a process that ends before Finish leaves
  // nothing behind. Nothing when path is not a plain file (a link, say),
  // the system makes no such files (Windows, some file systems) or a step
  // fails; the caller then replaces the file the ordinary way. Touches only
  // the new file.
  static std::optional<PendingReplace> Start(const std::string& path,
                                             std::string_view head);

  PendingReplace(PendingReplace&& other) noexcept;
  PendingReplace& operator=(PendingReplace&& other) noexcept;
  PendingReplace(const PendingReplace&) = delete;
  PendingReplace& operator=(const PendingReplace&) = delete;
  // Drops the new file unless Finish put it in place.
  ~PendingReplace();

  // Appends tail and puts the whole in place of the file at path as
  // ReplaceFile(path, head + tail) does: flushed, named beside path,
  // renamed over it and the directory flushed. Returns the identity of the
  // file now at path. On failure the file at path is as it was and the
  // caller may replace it the ordinary way; the new file is dropped either
  // way, so Finish is called once.
  Result<FileIdentity> Finish(std::string_view tail);

 private:
  PendingReplace() = default;
  void release();
  std::string path_;
  intptr_t handle_ = -1;  // a descriptor
};

}  // namespace vault
