// Whole processes, start-up included. `ks get` on a one-entry vault with the
// default key-derivation costs, against the reference Argon2 command-line
// program (Debian's argon2) hashing with the same costs; `ks gen` against
// /bin/true. The two of a pair run in turn in every iteration, so that a
// machine whose speed drifts moves both alike; the iteration time is ks's
// and the counters give both means and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "internal/vault/vault.h"

extern char** environ;

namespace {

const std::string kMaster = "correct horse battery staple";

struct Fixture {
  std::string dir;
  std::string vaultPath;
  std::string passwordFile;  // the argon2 program reads the password on stdin

  Fixture() {
    std::string tmpl =
        std::filesystem::temp_directory_path().string() + "/ks-proc-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    vaultPath = dir + "/vault.json";
    passwordFile = dir + "/password";
    vault::Result<vault::Vault> v =
        vault::Create(vaultPath, "b@example.com", kMaster, "");
    if (!v.ok()) std::abort();
    if (!v->Put("", vault::Item{"github", "octo", "hunter2"}).ok())
      std::abort();
    FILE* f = std::fopen(passwordFile.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs(kMaster.c_str(), f);
    std::fclose(f);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// Runs argv to its end with stdin from `input` and stdout and stderr
// discarded; returns the wall seconds, or a negative number if it failed.
double run(const std::vector<std::string>& argv, const std::string& input,
           char** env) {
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
  if (rc == 0) ::waitpid(pid, &status, 0);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  posix_spawn_file_actions_destroy(&io);
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secs : -1;
}

void BM_KsGetOverArgon2Cli(benchmark::State& state) {
  if (std::string(KS_ARGON2_CLI).empty()) {
    state.SkipWithError("the argon2 program is not installed");
    return;
  }
  Fixture fx;
  std::vector<std::string> envText = {"KS_VAULT=" + fx.vaultPath,
                                      "KS_MASTER=" + kMaster, "HOME=" + fx.dir,
                                      "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  const std::vector<std::string> ks = {KS_BIN, "get", "github"};
  // -m 16: 2^16 KiB; -p 4 lanes (and threads); -r: raw hash only.
  const std::vector<std::string> cli = {KS_ARGON2_CLI, "0123456789abcdef",
                                        "-id",         "-t",
                                        "3",           "-m",
                                        "16",          "-p",
                                        "4",           "-l",
                                        "32",          "-r"};
  bench::runPaired(
      state, "ks_get_ms", [&] { return run(ks, "/dev/null", env.data()); },
      "argon2_cli_ms", [&] { return run(cli, fx.passwordFile, env.data()); });
}
BENCHMARK(BM_KsGetOverArgon2Cli)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

// `ks gen` reads no vault: its whole process is what starting ks costs.
// /bin/true in turn is the floor of starting any program on this machine.
void BM_KsGenOverTrue(benchmark::State& state) {
  Fixture fx;
  std::vector<std::string> envText = {"HOME=" + fx.dir, "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  const std::vector<std::string> gen = {KS_BIN, "gen"};
  const std::vector<std::string> floor = {"/bin/true"};
  bench::runPaired(
      state, "ks_gen_ms", [&] { return run(gen, "/dev/null", env.data()); },
      "true_ms", [&] { return run(floor, "/dev/null", env.data()); });
}
BENCHMARK(BM_KsGenOverTrue)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
