// The pieces of file replacing that disk_file.cc and pending_replace.cc
// share; not for use outside internal/port.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/port/disk_file.h"

namespace vault {
namespace file_internal {

// Go-style system error text: "open /x: no such file or directory".
Error sysError(std::string_view op, std::string_view path, int errnum);

// The directory part of path: "." for a bare name, the root for a file in it.
std::string dirOf(const std::string& path);

// The identity of the file a replacement moved to path. Moving a file may
// change its change time, so it is asked for again once the file is in
// place; if what is there now is not the file written (another writer
// replaced it at once), the written file's own identity is the answer, and
// it will not match what the path holds.
FileIdentity settled(const std::string& path, const FileIdentity& written);

#ifndef _WIN32
FileIdentity identityOf(const struct stat& st);
// Writes all of data to fd, named path in errors.
Error writeAll(int fd, std::string_view data, const std::string& path);
// Renames the flushed temporary file over path (removing it on failure),
// then syncs path's directory, best effort.
Error moveOver(const std::string& tmp, const std::string& path);
#endif

}  // namespace file_internal
}  // namespace vault
