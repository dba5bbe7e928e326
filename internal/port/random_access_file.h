// A file read piece by piece at the offsets the caller picks, for lists
// far larger than memory (a breach list of 40 GB is searched this way).
// POSIX and Windows bodies stand side by side in random_access_file.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace vault {

class RandomAccessFile {
 public:
  // Opens path for reading. Errors name the path: "open /x: no such file
  // or directory".
  static Result<RandomAccessFile> Open(const std::string& path);

  RandomAccessFile() = default;
  RandomAccessFile(RandomAccessFile&& other) noexcept;
  RandomAccessFile& operator=(RandomAccessFile&& other) noexcept;
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;
  ~RandomAccessFile();

  // The size when the file was opened.
  int64_t size() const { return size_; }

  // Reads up to n bytes at offset into buf and returns how many came: n,
  // unless the file ends first (0 at or past its end). Errors name the
  // path.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const;

 private:
  void release();
  std::string path_;
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  int64_t size_ = 0;
};

}  // namespace vault
