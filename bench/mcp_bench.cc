// One ks-mcp process on a vault of 20,000 entries (default key-derivation
// costs), as an assistant keeps it running: the round trip of get_entry by
// name, list_entries and add_entry over its standard input and output,
// each after one untimed call, and list_entries filtered by a query that one
// entry's name holds. The counter p99_ms is the 99th percentile of the
// round trips, server_peak_MiB the server's peak resident memory so far.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/spawn.h"
#include "internal/vault/vault.h"

namespace {

constexpr int kEntries = 20000;
const std::string kMaster = "correct horse battery staple";

// The vault and a ks-mcp serving it, past the initialize handshake.
class Served {
 public:
  Served() {
    vault::Result<vault::Vault> v =
        vault::Create(vaultPath_, "b@example.com", kMaster, "");
    if (!v.ok()) std::abort();
    for (int e = 0; e < kEntries; ++e) {
      vault::Item item{"entry-" + std::to_string(e), "user",
                       vault::SecretString("pw")};
      if (!v->append("", item).ok()) std::abort();
    }
    if (v->Save()) std::abort();

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      std::abort();
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_adddup2(&io, in[0], 0);
    posix_spawn_file_actions_adddup2(&io, out[1], 1);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(KS_MCP_BIN), nullptr};
    if (::posix_spawn(&pid_, KS_MCP_BIN, &io, nullptr, argv, env_.get()) != 0)
      std::abort();
    posix_spawn_file_actions_destroy(&io);
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
    ok_ = call(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
               R"({"protocolVersion":"2024-11-05","capabilities":{}}})")
                  .find("\"result\"") != std::string::npos &&
          send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  ~Served() {
    if (toServer_ >= 0) ::close(toServer_);
    if (fromServer_ >= 0) ::close(fromServer_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
  }

  // Whether the server started, opened the vault and answered.
  bool ok() const { return ok_; }

  // Sends one request line and reads the reply line; empty when the server
  // is gone.
  std::string call(const std::string& request) {
    if (!send(request)) return "";
    std::string reply;
    for (;;) {
      const size_t lf = buffered_.find('\n');
      if (lf != std::string::npos) {
        reply = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  // A tools/call of name with the arguments object given as JSON text; the
  // reply, or empty when it is not a successful result.
  std::string tool(const std::string& name, const std::string& arguments) {
    const std::string reply =
        call(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
             R"(,"method":"tools/call","params":{"name":")" + name +
             R"(","arguments":)" + arguments + "}}");
    if (reply.find("\"result\"") == std::string::npos ||
        reply.find("\"isError\"") != std::string::npos) {
      return "";
    }
    return reply;
  }

  // The server's peak resident memory so far, from the kernel's record.
  double peakMiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0)
        return std::strtod(line.c_str() + 6, nullptr) / 1024;  // kB
    }
    return 0;
  }

 private:
  bool send(const std::string& request) {
    const std::string line = request + "\n";
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n =
          ::write(toServer_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string dir_ = bench::makeTempDir("ks-mcp-bench");
  std::string vaultPath_ = dir_ + "/vault.json";
  bench::Environment env_{{"KS_VAULT=" + vaultPath_, "KS_MASTER=" + kMaster,
                           "HOME=" + dir_, "PATH=/usr/bin:/bin"}};
  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
  std::string buffered_;
  int id_ = 0;
  bool ok_ = false;
};

Served& served() {
  static Served s;
  return s;
}

// Times the round trips of the calls argumentsFor gives, after one untimed.
template <typename Arguments>
void timeTool(benchmark::State& state, const std::string& name,
              Arguments argumentsFor) {
  Served& s = served();
  if (!s.ok() || s.tool(name, argumentsFor()).empty()) {
    state.SkipWithError("ks-mcp did not answer the call");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const std::string arguments = argumentsFor();
    const auto start = std::chrono::steady_clock::now();
    const bool answered = !s.tool(name, arguments).empty();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    if (!answered) {
      state.SkipWithError("ks-mcp did not answer the call");
      return;
    }
    state.SetIterationTime(secs);
    times.push_back(secs);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["p99_ms"] = times[(times.size() - 1) * 99 / 100] * 1e3;
  }
  state.counters["server_peak_MiB"] = s.peakMiB();
}

void BM_McpGetEntry(benchmark::State& state) {
  const std::string arguments =
      R"({"query":"entry-)" + std::to_string(kEntries / 2) + R"("})";
  timeTool(state, "get_entry", [&] { return arguments; });
}
BENCHMARK(BM_McpGetEntry)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);

void BM_McpListEntries(benchmark::State& state) {
  timeTool(state, "list_entries", [] { return std::string("{}"); });
}
BENCHMARK(BM_McpListEntries)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

void BM_McpListFiltered(benchmark::State& state) {
  const std::string arguments =
      R"({"query":"entry-)" + std::to_string(kEntries / 3) + R"("})";
  timeTool(state, "list_entries", [&] { return arguments; });
}
BENCHMARK(BM_McpListFiltered)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

// Last, since each call leaves the vault one entry bigger; every entry it
// adds has a new name.
void BM_McpAddEntry(benchmark::State& state) {
  int added = 0;
  timeTool(state, "add_entry", [&] {
    return R"({"name":"added-)" + std::to_string(added++) +
           R"(","password":"hunter2"})";
  });
}
BENCHMARK(BM_McpAddEntry)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
