// A whole `ks get` under the agent of `ks unlock` on a vault that a real
// ks-server on 127.0.0.1 backs, with the server answering and with it
// stopped (SIGSTOP, as a server that hangs), each timed in turn with the
// same `ks get` on a local-only vault under its agent: the agent syncs in
// the background, so neither server case should cost the command anything
// (the ratio near 1). Default key-derivation costs, paid by the unlocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/spawn.h"

namespace {

const std::string kMaster = "correct horse battery staple";

// A ks-server of its own, on a port the system picks.
class Server {
 public:
  explicit Server(const std::string& dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&io, out[1], 1);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    const std::string db = "sqlite:" + dir + "/server.db";
    std::vector<std::string> argv = {KS_SERVER_BIN,        "serve", "--listen",
                                     "127.0.0.1:0",        "--db",  db,
                                     "--open-registration"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    bench::Environment env{{"HOME=" + dir, "PATH=/usr/bin:/bin"}};
    if (::posix_spawn(&pid_, args[0], &io, nullptr, args.data(), env.get()) !=
        0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&io);
    ::close(out[1]);
    out_ = out[0];
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    const std::string ready = "ks-server: listening on ";
    if (!line.starts_with(ready)) std::abort();
    url_ = line.substr(ready.size());
  }
  ~Server() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  const std::string& url() const { return url_; }
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
};

// Two vaults under agents in one runtime directory: one on the server, one
// local-only, each holding the entry the benchmark gets.
class Vaults {
 public:
  Vaults() {
    if (::mkdir(runDir_.c_str(), 0700) != 0) std::abort();
    const std::string input = dir_ + "/input";
    std::ofstream(input) << "pw\n";
    run({KS_BIN, "init", "--email", "b@example.com", "--server", server_.url()},
        backedMaster_, "/dev/null");
    run({KS_BIN, "init", "--email", "b@example.com", "--local"}, localMaster_,
        "/dev/null");
    for (bench::Environment* env : {&backedMaster_, &localMaster_}) {
      run({KS_BIN, "add", "bank", "--user", "me"}, *env, input);
      run({KS_BIN, "unlock", "--for", "1h"}, *env, "/dev/null");
    }
  }
  ~Vaults() {
    for (bench::Environment* env : {&backedEnv_, &localEnv_}) {
      bench::detail::spawnAndWait({KS_BIN, "lock"}, "/dev/null", env->get());
    }
    std::filesystem::remove_all(dir_);
  }

  Server& server() { return server_; }
  // One `ks get bank --field user` through the agent: its seconds, or -1.
  double getBacked() { return get(backedEnv_); }
  double getLocal() { return get(localEnv_); }

 private:
  static void run(const std::vector<std::string>& argv, bench::Environment& env,
                  const std::string& input) {
    if (!bench::detail::spawnAndWait(argv, input, env.get()).ok) std::abort();
  }
  static double get(bench::Environment& env) {
    bench::Ran r = bench::detail::spawnAndWait(
        {KS_BIN, "get", "bank", "--field", "user"}, "/dev/null", env.get());
    return r.ok ? r.secs : -1;
  }

  std::string dir_ = bench::makeTempDir("ks-agent-sync-bench");
  Server server_{dir_};
  std::string runDir_ = dir_ + "/run";
  std::string backedPath_ = dir_ + "/backed.json";
  std::string localPath_ = dir_ + "/local.json";
  std::vector<std::string> common_ = {
      "HOME=" + dir_, "XDG_RUNTIME_DIR=" + runDir_, "PATH=/usr/bin:/bin"};
  bench::Environment backedMaster_{with("KS_VAULT=" + backedPath_, true)};
  bench::Environment localMaster_{with("KS_VAULT=" + localPath_, true)};
  bench::Environment backedEnv_{with("KS_VAULT=" + backedPath_, false)};
  bench::Environment localEnv_{with("KS_VAULT=" + localPath_, false)};

  std::vector<std::string> with(const std::string& vault, bool master) const {
    std::vector<std::string> out = common_;
    out.push_back(vault);
    if (master) out.push_back("KS_MASTER=" + kMaster);
    return out;
  }
};

Vaults& vaults() {
  static Vaults v;
  return v;
}

void BM_GetUnderAgentServerAnswering(benchmark::State& state) {
  Vaults& v = vaults();
  bench::runPaired(
      state, "server_ms", [&v] { return v.getBacked(); }, "local_ms",
      [&v] { return v.getLocal(); });
}
BENCHMARK(BM_GetUnderAgentServerAnswering)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(100);

void BM_GetUnderAgentServerStopped(benchmark::State& state) {
  Vaults& v = vaults();
  v.server().pause();
  bench::runPaired(
      state, "stopped_ms", [&v] { return v.getBacked(); }, "local_ms",
      [&v] { return v.getLocal(); });
  v.server().resume();
}
BENCHMARK(BM_GetUnderAgentServerStopped)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
