// Whole programs run from a benchmark: a temporary directory for their
// files, an environment of the benchmark's choosing (never the caller's
// HOME), and one run to its end with its wall time and peak memory. Linux
// only, as the peak memory is read the way Linux reports it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/temp_dir.h"

namespace bench {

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
  bool ok = false;   // started and exited with 0
  double secs = 0;   // wall time from the spawn to the end of the wait
  long peakKiB = 0;  // the process's peak resident memory
};

namespace detail {

// Runs argv to its end with stdin from `input` and stdout and stderr
// discarded.
inline Ran spawnAndWait(const std::vector<std::string>& argv,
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

inline bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool readAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool writeStrings(int fd, const std::vector<std::string>& list) {
  const uint32_t count = static_cast<uint32_t>(list.size());
  if (!writeAll(fd, &count, sizeof count)) return false;
  for (const std::string& s : list) {
    const uint32_t size = static_cast<uint32_t>(s.size());
    if (!writeAll(fd, &size, sizeof size) || !writeAll(fd, s.data(), size))
      return false;
  }
  return true;
}

inline bool readStrings(int fd, std::vector<std::string>& list) {
  uint32_t count = 0;
  if (!readAll(fd, &count, sizeof count)) return false;
  list.assign(count, std::string());
  for (std::string& s : list) {
    uint32_t size = 0;
    if (!readAll(fd, &size, sizeof size)) return false;
    s.resize(size);
    if (!readAll(fd, s.data(), size)) return false;
  }
  return true;
}

struct Spawner {
  int requests = -1;
  int replies = -1;
};

inline Spawner& spawner() {
  static Spawner s;
  return s;
}

}  // namespace detail

// A program's peak memory as the kernel reports it is never below that of
// the process it was started from: exec keeps the larger of the old and
// the new. Started from the benchmark itself, which has derived keys and
// built vaults, every program would seem to need what the benchmark did.
// So the programs are started by a helper forked first thing in main,
// while the benchmark is still small; their peaks then have the floor of
// that helper's few MiB. Without it, runProcess starts them directly.
inline void startSpawner() {
  int requests[2], replies[2];
  if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
    std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(requests[1]);
    ::close(replies[0]);
    for (;;) {
      std::vector<std::string> argv, input, envText;
      if (!detail::readStrings(requests[0], argv) ||
          !detail::readStrings(requests[0], input) || input.size() != 1 ||
          !detail::readStrings(requests[0], envText)) {
        ::_exit(0);  // the benchmark has ended
      }
      Environment env(std::move(envText));
      const Ran ran = detail::spawnAndWait(argv, input[0], env.get());
      if (!detail::writeAll(replies[1], &ran, sizeof ran)) ::_exit(0);
    }
  }
  ::close(requests[0]);
  ::close(replies[1]);
  detail::spawner() = {requests[1], replies[0]};
}

// Runs argv to its end with stdin from `input` and stdout and stderr
// discarded, through the helper when there is one.
inline Ran runProcess(const std::vector<std::string>& argv,
                      const std::string& input, char** env) {
  const detail::Spawner& s = detail::spawner();
  if (s.requests < 0) return detail::spawnAndWait(argv, input, env);
  std::vector<std::string> envText;
  for (char** e = env; *e != nullptr; ++e) envText.emplace_back(*e);
  Ran ran;
  if (!detail::writeStrings(s.requests, argv) ||
      !detail::writeStrings(s.requests, {input}) ||
      !detail::writeStrings(s.requests, envText) ||
      !detail::readAll(s.replies, &ran, sizeof ran)) {
    return Ran();
  }
  return ran;
}

}  // namespace bench
