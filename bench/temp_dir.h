// A fresh directory for a benchmark's files, under the system's temporary
// directory, never the caller's home.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// A new directory named prefix and six random characters; aborts when none
// can be made. The caller removes it.
inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" +
                     prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace bench
