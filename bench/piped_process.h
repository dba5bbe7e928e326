// A program a benchmark keeps running and talks to, as a browser keeps its
// native messaging host or an assistant its tool server: its standard
// input and output on pipes, and the timing of round trips through them.
// Linux only, like the rest of the process benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class PipedProcess {
 public:
  // Starts argv (argv[0] is the program's path) with env, its standard
  // error discarded; aborts when it cannot start.
  PipedProcess(const std::vector<std::string>& argv, char** env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      std::abort();
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_adddup2(&io, in[0], 0);
    posix_spawn_file_actions_adddup2(&io, out[1], 1);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &io, nullptr, args.data(), env) != 0)
      std::abort();
    posix_spawn_file_actions_destroy(&io);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;
  ~PipedProcess() { finish(); }

  // Writes to the program's standard input; reads from its output.
  int in() const { return toChild_; }
  int out() const { return fromChild_; }
  pid_t pid() const { return pid_; }

  // Closes both pipes, which ends the program's input, and waits for it to
  // end. Once is enough; the destructor does it otherwise.
  void finish() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    toChild_ = fromChild_ = -1;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// Times the round trips of ask(make()), after one untimed: make gives the
// request, outside the timing, and ask sends it and says whether the reply
// shows success. Returns the seconds of each timed round trip, in order.
// The first failed round trip ends the benchmark with failure as its error,
// and nullopt comes back. The benchmark wants UseManualTime.
template <typename Make, typename Ask>
std::optional<std::vector<double>> timeRoundTrips(benchmark::State& state,
                                                  Make make, Ask ask,
                                                  const char* failure) {
  if (!ask(make())) {
    state.SkipWithError(failure);
    return std::nullopt;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const auto request = make();
    const auto start = std::chrono::steady_clock::now();
    const bool answered = ask(request);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    if (!answered) {
      state.SkipWithError(failure);
      return std::nullopt;
    }
    state.SetIterationTime(secs);
    times.push_back(secs);
  }
  return times;
}

}  // namespace bench
