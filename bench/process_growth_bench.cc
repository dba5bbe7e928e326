// How whole ks commands grow with history, start-up and key derivation
// included, as a user meets them: `get`, `find`, `list`, `history` and `add`
// on vaults of 1, 10,000 and 100,000 versions (five per entry beyond the
// one-entry vault) with the default key-derivation costs, and `get` through
// an agent that holds the keys (no key derivation). The counter "ratio" is
// each size's time over the one-entry vault's, timed in turn; the table
// after the runs gives the same from the separate runs. peak_MiB is the
// highest peak resident memory of the command's runs, and peak_budget_MiB
// what a command may hold: the key derivation's 64 MiB and one and a half
// times the vault file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/ratio_reporter.h"
#include "bench/spawn.h"
#include "internal/vault/vault.h"

namespace {

constexpr int kPerEntry = 5;
const std::string kMaster = "correct horse battery staple";

// A vault file of `versions` versions made through the library (appends,
// then one save), the environment that points ks at it, and the name of an
// entry in its middle.
struct Sized {
  std::string dir = bench::makeTempDir("ks-growth");
  std::string vaultPath = dir + "/vault.json";
  // add reads the new entry's password from standard input.
  std::string passwordFile = dir + "/password";
  // unlock reads the master password from standard input.
  std::string masterFile = dir + "/master";
  std::string name;
  bench::Environment env{{"KS_VAULT=" + vaultPath, "KS_MASTER=" + kMaster,
                          "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run",
                          "PATH=/usr/bin:/bin"}};
  // Without KS_MASTER: the keys come from the agent, once one holds them.
  bench::Environment agentEnv{{"KS_VAULT=" + vaultPath, "HOME=" + dir,
                               "XDG_RUNTIME_DIR=" + dir + "/run",
                               "PATH=/usr/bin:/bin"}};
  bool unlocked = false;
  int added = 0;

  explicit Sized(int versions) {
    vault::Result<vault::Vault> v =
        vault::Create(vaultPath, "b@example.com", kMaster, "");
    if (!v.ok()) std::abort();
    const int entries = versions == 1 ? 1 : versions / kPerEntry;
    const int rounds = versions == 1 ? 1 : kPerEntry;
    std::vector<std::string> ids;
    for (int e = 0; e < entries; ++e) {
      vault::Item item{"entry-" + std::to_string(e), "user",
                       vault::SecretString("pw-0")};
      vault::Result<vault::Vault::PutResult> put = v->append("", item);
      if (!put.ok()) std::abort();
      ids.push_back(put->id);
    }
    for (int round = 1; round < rounds; ++round) {
      for (int e = 0; e < entries; ++e) {
        vault::Item item{"entry-" + std::to_string(e), "user",
                         vault::SecretString("pw-" + std::to_string(round))};
        if (!v->append(ids[e], item).ok()) std::abort();
      }
    }
    if (v->Save()) std::abort();
    name = "entry-" + std::to_string(entries / 2);
    FILE* f = std::fopen(passwordFile.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs("hunter2\n", f);
    std::fclose(f);
    std::ofstream(masterFile) << kMaster << "\n";
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::permissions(dir + "/run",
                                 std::filesystem::perms::owner_all);
  }
  ~Sized() {
    if (unlocked) {
      bench::runProcess({KS_BIN, "lock"}, "/dev/null", agentEnv.get());
    }
    std::filesystem::remove_all(dir);
  }

  // Starts the agent that holds this vault's keys, once.
  bool unlock() {
    if (!unlocked) {
      unlocked = bench::runProcess({KS_BIN, "unlock", "--for", "1h"},
                                   masterFile, agentEnv.get())
                     .ok;
    }
    return unlocked;
  }

  // What a command on this vault may hold at its peak, in MiB.
  double peakBudgetMiB() const {
    return 64 + 1.5 *
                    static_cast<double>(std::filesystem::file_size(vaultPath)) /
                    (1 << 20);
  }
};

Sized& sized(int versions) { return bench::MadeOnce<Sized>(versions); }

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1)
      ->Arg(10000)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(10);
}

// Times the whole process of the command argsFor gives for each run. One
// untimed run first, as a user's second command finds the file in the
// page cache and whatever an earlier command left beside it. On the bigger
// vaults the same command runs on the one-entry vault in turn, so that
// their ratio holds however the shared machine's speed drifts meanwhile.
enum class Keys { kDerived, kFromAgent };

void timeCommand(benchmark::State& state,
                 const std::function<std::vector<std::string>(Sized&)>& argsFor,
                 Keys keys = Keys::kDerived) {
  const int versions = static_cast<int>(state.range(0));
  Sized& s = sized(versions);
  if (keys == Keys::kFromAgent && (!s.unlock() || !sized(1).unlock())) {
    state.SkipWithError("ks unlock failed");
    return;
  }
  long peakKiB = 0;
  // The seconds of one run on `on`, or a negative number if it failed.
  auto run = [&](Sized& on) -> double {
    const bench::Ran ran = bench::runProcess(
        argsFor(on), on.passwordFile,
        keys == Keys::kFromAgent ? on.agentEnv.get() : on.env.get());
    if (&on == &s) peakKiB = std::max(peakKiB, ran.peakKiB);
    return ran.ok ? ran.secs : -1;
  };
  if (run(s) < 0) {
    state.SkipWithError("the command failed");
    return;
  }
  if (versions == 1) {
    for (auto _ : state) {
      const double secs = run(s);
      if (secs < 0) {
        state.SkipWithError("the command failed");
        return;
      }
      state.SetIterationTime(secs);
    }
  } else {
    Sized& one = sized(1);
    bench::runPaired(
        state, "ms", [&] { return run(s); }, "one_entry_ms",
        [&] { return run(one); });
  }
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
  state.counters["peak_budget_MiB"] = s.peakBudgetMiB();
}

void BM_Get(benchmark::State& state) {
  timeCommand(state, [](Sized& s) {
    return std::vector<std::string>{KS_BIN, "get", s.name};
  });
}
BENCHMARK(BM_Get)->Apply(sizes);

// The same lookup with the keys from an agent: what is left once key
// derivation is out of the way.
void BM_GetUnlocked(benchmark::State& state) {
  timeCommand(
      state,
      [](Sized& s) {
        return std::vector<std::string>{KS_BIN, "get", s.name};
      },
      Keys::kFromAgent);
}
BENCHMARK(BM_GetUnlocked)->Apply(sizes);

// A piece of text that one entry's name holds, as a user searches.
void BM_Find(benchmark::State& state) {
  timeCommand(state, [](Sized& s) {
    return std::vector<std::string>{KS_BIN, "find", s.name};
  });
}
BENCHMARK(BM_Find)->Apply(sizes);

void BM_List(benchmark::State& state) {
  timeCommand(state, [](Sized&) {
    return std::vector<std::string>{KS_BIN, "list"};
  });
}
BENCHMARK(BM_List)->Apply(sizes);

void BM_History(benchmark::State& state) {
  timeCommand(state, [](Sized& s) {
    return std::vector<std::string>{KS_BIN, "history", s.name};
  });
}
BENCHMARK(BM_History)->Apply(sizes);

// Last, since every add leaves its vault one version bigger; each adds an
// entry of a new name, so that none warns of a name in use.
void BM_Add(benchmark::State& state) {
  timeCommand(state, [](Sized& s) {
    return std::vector<std::string>{
        KS_BIN, "add", "added-" + std::to_string(s.added++), "--user", "me"};
  });
}
BENCHMARK(BM_Add)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  bench::startSpawner();
  return bench::runWithRatios(argc, argv);
}
