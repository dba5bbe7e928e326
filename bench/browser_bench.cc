// One `ks browser-host` process, as a browser keeps it running, on a vault
// of 2,000 entries held by the agent of `ks unlock` (default key-derivation
// costs, paid once by the unlock): the round trip of a fill and of a list
// for one site over its framed standard input and output, each after one
// untimed request. The host asks the agent before every request and
// follows the file, so each round trip includes that.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/spawn.h"
#include "internal/vault/vault.h"

namespace {

constexpr int kEntries = 2000;
const std::string kMaster = "correct horse battery staple";

class Served {
 public:
  Served() {
    vault::Result<vault::Vault> v =
        vault::Create(vaultPath_, "b@example.com", kMaster, "");
    if (!v.ok()) std::abort();
    for (int e = 0; e < kEntries; ++e) {
      const std::string n = std::to_string(e);
      vault::Item item{"site-" + n, "user", vault::SecretString("pw-" + n),
                       "https://site-" + n + ".example/login"};
      vault::Result<vault::Vault::PutResult> put = v->append("", item);
      if (!put.ok()) std::abort();
      if (e == kEntries / 2) id_ = put->id;
    }
    if (v->Save()) std::abort();
    if (::mkdir(runDir_.c_str(), 0700) != 0) std::abort();
    if (!ks({KS_BIN, "unlock"}, unlockEnv_)) std::abort();

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      std::abort();
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_adddup2(&io, in[0], 0);
    posix_spawn_file_actions_adddup2(&io, out[1], 1);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(KS_BIN),
                    const_cast<char*>("browser-host"),
                    const_cast<char*>("chrome-extension://bench/"), nullptr};
    if (::posix_spawn(&pid_, KS_BIN, &io, nullptr, argv, hostEnv_.get()) != 0)
      std::abort();
    posix_spawn_file_actions_destroy(&io);
    ::close(in[0]);
    ::close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
  }

  ~Served() {
    if (toHost_ >= 0) ::close(toHost_);
    if (fromHost_ >= 0) ::close(fromHost_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    if (!ks({KS_BIN, "lock"}, hostEnv_)) std::abort();
    std::filesystem::remove_all(dir_);
  }

  const std::string& id() const { return id_; }

  // One request and its reply; empty when the host is gone.
  std::string ask(const std::string& request) {
    const auto n = static_cast<uint32_t>(request.size());
    if (!bench::detail::writeAll(toHost_, &n, sizeof n) ||
        !bench::detail::writeAll(toHost_, request.data(), request.size())) {
      return "";
    }
    uint32_t len = 0;
    if (!bench::detail::readAll(fromHost_, &len, sizeof len)) return "";
    std::string reply(len, '\0');
    if (!bench::detail::readAll(fromHost_, reply.data(), len)) return "";
    return reply;
  }

 private:
  bool ks(std::initializer_list<std::string> argv, bench::Environment& env) {
    return bench::detail::spawnAndWait(argv, "/dev/null", env.get()).ok;
  }

  std::string dir_ = bench::makeTempDir("ks-browser-bench");
  std::string vaultPath_ = dir_ + "/vault.json";
  std::string runDir_ = dir_ + "/run";
  bench::Environment unlockEnv_{
      {"KS_VAULT=" + vaultPath_, "KS_MASTER=" + kMaster, "HOME=" + dir_,
       "XDG_RUNTIME_DIR=" + runDir_, "PATH=/usr/bin:/bin"}};
  bench::Environment hostEnv_{{"KS_VAULT=" + vaultPath_, "HOME=" + dir_,
                               "XDG_RUNTIME_DIR=" + runDir_,
                               "PATH=/usr/bin:/bin"}};
  std::string id_;
  pid_t pid_ = -1;
  int toHost_ = -1;
  int fromHost_ = -1;
};

Served& served() {
  static Served s;
  return s;
}

// Times the round trips of request, after one untimed; want is a piece of
// the reply that shows it succeeded.
void timeRequest(benchmark::State& state, const std::string& request,
                 const std::string& want) {
  Served& s = served();
  if (s.ask(request).find(want) == std::string::npos) {
    state.SkipWithError("ks browser-host did not answer the request");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool answered = s.ask(request).find(want) != std::string::npos;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    if (!answered) {
      state.SkipWithError("ks browser-host did not answer the request");
      return;
    }
    state.SetIterationTime(secs);
  }
}

const std::string kOrigin =
    "https://site-" + std::to_string(kEntries / 2) + ".example";

void BM_BrowserHostFill(benchmark::State& state) {
  timeRequest(state,
              R"({"type":"fill","origin":")" + kOrigin + R"(","id":")" +
                  served().id() + R"("})",
              R"("password":"pw-)");
}
BENCHMARK(BM_BrowserHostFill)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);

void BM_BrowserHostList(benchmark::State& state) {
  timeRequest(state, R"({"type":"list","origin":")" + kOrigin + R"("})",
              R"("name":"site-)");
}
BENCHMARK(BM_BrowserHostList)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
