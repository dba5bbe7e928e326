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
  struct line {
    std::string key;  // upper case
    int64_t count = 0;
    int64_t next = 0;  // where the line after it starts
  };
  // The line that starts at pos; pos must be a line start before the end.
  Result<line> lineAt(int64_t pos) const;
  // The first line start at or after pos; the size when none is.
  Result<int64_t> lineStartFrom(int64_t pos) const;
  Error malformed(int64_t at) const;

  std::string path_;
  RandomAccessFile file_;
};

}  // namespace vault
