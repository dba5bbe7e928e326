// Whole processes, start-up included. `ks get` on a one-entry vault with the
// default key-derivation costs, against the reference Argon2 command-line
// program (Debian's argon2) hashing with the same costs; `ks gen` against
// /bin/true. The two of a pair run in turn in every iteration, so that a
// machine whose speed drifts moves both alike; the iteration time is ks's
// and the counters give both means and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/spawn.h"
#include "internal/vault/vault.h"

namespace {

const std::string kMaster = "correct horse battery staple";

struct Fixture {
  std::string dir;
  std::string vaultPath;
  std::string passwordFile;  // the argon2 program reads the password on stdin

  Fixture() {
    dir = bench::makeTempDir("ks-proc");
    vaultPath = dir + "/vault.json";
    passwordFile = dir + "/password";
    vault::Result<vault::Vault> v =
        vault::Create(vaultPath, "b@example.com", kMaster, "");
    if (!v.ok()) std::abort();
    if (!v->Put("",
                vault::Item{"github", "octo", vault::SecretString("hunter2")})
             .ok())
      std::abort();
    FILE* f = std::fopen(passwordFile.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs(kMaster.c_str(), f);
    std::fclose(f);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// The wall seconds of one run, or a negative number if it failed; peakKiB
// keeps the highest peak memory of the runs it is given to.
double run(const std::vector<std::string>& argv, const std::string& input,
           char** env, long& peakKiB) {
  const bench::Ran ran = bench::runProcess(argv, input, env);
  peakKiB = std::max(peakKiB, ran.peakKiB);
  return ran.ok ? ran.secs : -1;
}

void BM_KsGetOverArgon2Cli(benchmark::State& state) {
  if (std::string(KS_ARGON2_CLI).empty()) {
    state.SkipWithError("the argon2 program is not installed");
    return;
  }
  Fixture fx;
  bench::Environment env({"KS_VAULT=" + fx.vaultPath, "KS_MASTER=" + kMaster,
                          "HOME=" + fx.dir, "PATH=/usr/bin:/bin"});
  const std::vector<std::string> ks = {KS_BIN, "get", "github"};
  // -m 16: 2^16 KiB; -p 4 lanes (and threads); -r: raw hash only.
  const std::vector<std::string> cli = {KS_ARGON2_CLI, "0123456789abcdef",
                                        "-id",         "-t",
                                        "3",           "-m",
                                        "16",          "-p",
                                        "4",           "-l",
                                        "32",          "-r"};
  long ksPeak = 0, cliPeak = 0;
  bench::runPaired(
      state, "ks_get_ms",
      [&] { return run(ks, "/dev/null", env.get(), ksPeak); }, "argon2_cli_ms",
      [&] { return run(cli, fx.passwordFile, env.get(), cliPeak); });
  state.counters["ks_get_peak_MiB"] = static_cast<double>(ksPeak) / 1024;
  state.counters["argon2_cli_peak_MiB"] = static_cast<double>(cliPeak) / 1024;
}
BENCHMARK(BM_KsGetOverArgon2Cli)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

// `ks gen` reads no vault: its whole process is what starting ks costs.
// /bin/true in turn is the floor of starting any program on this machine.
void BM_KsGenOverTrue(benchmark::State& state) {
  Fixture fx;
  bench::Environment env({"HOME=" + fx.dir, "PATH=/usr/bin:/bin"});
  const std::vector<std::string> gen = {KS_BIN, "gen"};
  const std::vector<std::string> floor = {"/bin/true"};
  long genPeak = 0, truePeak = 0;
  bench::runPaired(
      state, "ks_gen_ms",
      [&] { return run(gen, "/dev/null", env.get(), genPeak); }, "true_ms",
      [&] { return run(floor, "/dev/null", env.get(), truePeak); });
  state.counters["ks_gen_peak_MiB"] = static_cast<double>(genPeak) / 1024;
  // The floor every peak here has (see bench::startSpawner).
  state.counters["true_peak_MiB"] = static_cast<double>(truePeak) / 1024;
}
BENCHMARK(BM_KsGenOverTrue)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  bench::startSpawner();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
