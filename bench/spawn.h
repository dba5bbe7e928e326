// Whole programs run from a benchmark: a temporary directory for their
// files, an environment of the benchmark's choosing (never the caller's
// HOME), and one run to its end with its wall time and peak memory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl =
      std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// NAME=value strings and the null-terminated array posix_spawn takes,
// which points into them: neither copied nor moved once made.
class Environment {
 public:
  explicit Environment(std::vector<std::string> vars) : vars_(std::move(vars)) {
    for (std::string& v : vars_) ptrs_.push_back(v.data());
    ptrs_.push_back(nullptr);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
};

struct Ran {
  bool ok = false;  // started and exited with 0
  double secs = 0;  // wall time from the spawn to the end of the wait
  long peakKiB = 0;  // the process's peak resident memory
};

// Runs argv to its end with stdin from `input` and stdout and stderr
// discarded.
inline Ran runProcess(const std::vector<std::string>& argv,
                      const std::string& input, char** env) {
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &io, nullptr, args.data(), env);
  int status = 0;
  struct rusage usage = {};
  if (rc == 0) ::wait4(pid, &status, 0, &usage);
  Ran ran;
  ran.secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  posix_spawn_file_actions_destroy(&io);
  ran.ok = rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ran.peakKiB = usage.ru_maxrss;  // kilobytes on Linux
  return ran;
}

}  // namespace bench
