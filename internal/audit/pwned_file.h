// The downloadable Pwned Passwords list ("SHA-1:count" lines sorted by
// hash, about 40 GB), searched by binary search over file offsets: a
// lookup reads a few dozen small pieces of it and never loads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/audit/breach_list.h"
#include "internal/port/random_access_file.h"

namespace vault {

class PwnedFile final : public BreachList {
 public:
  // Opens the list; the file's own errors name the path.
  static Result<PwnedFile> Open(const std::string& path);

  // Lines end in LF or CR LF; hex digits may be of either case. The list
  // must be sorted by hash, as it is published. Errors: a read error, or
  // "<path>: byte N: not a line of SHA-1:count" where a line is not of the
  // form (a list of other hashes, such as NTLM, fails so).
  Result<int64_t> timesSeen(std::string_view sha1Hex) override;

 private:
  // What one step of the search finds at a place in the file.
  struct probe {
    int64_t start = 0;  // the first line start at or after it (the size
                        // when none is)
    int order = 0;      // of that line's hash against the target
    int64_t count = 0;
    int64_t next = 0;  // where the line after it starts
  };
  Result<probe> probeAt(int64_t pos, std::string_view target) const;
  Error malformed(int64_t at) const;

  std::string path_;
  RandomAccessFile file_;
};

}  // namespace vault
