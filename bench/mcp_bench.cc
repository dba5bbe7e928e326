// One ks-mcp process on a vault of 20,000 entries (default key-derivation
// costs), as an assistant keeps it running: the round trip of get_entry by
// name, list_entries and add_entry over its standard input and output,
// each after one untimed call, and list_entries filtered by a query that one
// entry's name holds. The counter p99_ms is the 99th percentile of the
// round trips, server_peak_MiB the server's peak resident memory so far.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/piped_process.h"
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
    server_.emplace(std::vector<std::string>{KS_MCP_BIN}, env_.get());
    ok_ = call(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
               R"({"protocolVersion":"2024-11-05","capabilities":{}}})")
                  .find("\"result\"") != std::string::npos &&
          send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  ~Served() {
    server_.reset();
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
      const ssize_t n = ::read(server_->out(), chunk, sizeof chunk);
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
    std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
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
    return bench::detail::writeAll(server_->in(), line.data(), line.size());
  }

  std::string dir_ = bench::makeTempDir("ks-mcp-bench");
  std::string vaultPath_ = dir_ + "/vault.json";
  bench::Environment env_{{"KS_VAULT=" + vaultPath_, "KS_MASTER=" + kMaster,
                           "HOME=" + dir_, "PATH=/usr/bin:/bin"}};
  std::optional<bench::PipedProcess> server_;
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
  if (!s.ok()) {
    state.SkipWithError("ks-mcp did not answer the call");
    return;
  }
  std::optional<std::vector<double>> times = bench::timeRoundTrips(
      state, argumentsFor,
      [&](const std::string& arguments) {
        return !s.tool(name, arguments).empty();
      },
      "ks-mcp did not answer the call");
  if (!times) return;
  std::sort(times->begin(), times->end());
  if (!times->empty()) {
    state.counters["p99_ms"] = (*times)[(times->size() - 1) * 99 / 100] * 1e3;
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
