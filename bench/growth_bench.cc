// How the everyday vault operations grow with history: get by name, the
// history of one entry and Put (append and save) on vaults of 1, 10,000 and
// 100,000 versions, five versions per entry beyond the first size. After
// the runs each size is also given as a ratio to the 1-version vault.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/cheap_vault.h"
#include "bench/grown_vault.h"
#include "bench/ratio_reporter.h"
#include "bench/temp_dir.h"
#include "internal/vault/vault.h"

namespace {

constexpr int kPerEntry = 5;

// A saved vault of `versions` versions: one entry when there is a single
// version, else versions / kPerEntry entries of kPerEntry versions each.
struct Sized {
  std::string dir = bench::makeTempDir("ks-bench");
  vault::Vault v;
  std::string someId;
  explicit Sized(int versions) {
    v = bench::cheapVault(dir + "/vault.json");
    const std::vector<std::string> ids =
        bench::growVault(v, versions, kPerEntry);
    if (v.Save()) std::abort();
    // Read back as a command would find it.
    auto opened = vault::read(dir + "/vault.json");
    if (!opened.ok() ||
        opened->UnlockWith(v.VaultKey().Reveal(), v.Auth().Reveal())) {
      std::abort();
    }
    v = std::move(*opened);
    someId = ids[ids.size() / 2];
  }
  ~Sized() { std::filesystem::remove_all(dir); }
};

Sized& sized(int versions) { return bench::MadeOnce<Sized>(versions); }

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

void BM_GetByName(benchmark::State& state) {
  Sized& s = sized(static_cast<int>(state.range(0)));
  const int entries = state.range(0) == 1 ? 1 : state.range(0) / kPerEntry;
  const std::string name = "ENTRY-" + std::to_string(entries / 2);
  for (auto _ : state) {
    auto e = s.v.find(name, false);
    if (!e.ok()) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_GetByName)->Apply(sizes);

// A lookup by name as a new process makes it: the vault just read and
// unlocked, nothing decrypted yet (the reading itself is not timed).
void BM_GetByNameFresh(benchmark::State& state) {
  Sized& s = sized(static_cast<int>(state.range(0)));
  const int entries = state.range(0) == 1 ? 1 : state.range(0) / kPerEntry;
  const std::string name = "entry-" + std::to_string(entries / 3);
  std::optional<vault::Vault> v;
  for (auto _ : state) {
    state.PauseTiming();
    v.reset();  // dropping the last one is not timed either
    auto read = vault::read(s.v.path());
    if (!read.ok() ||
        read->UnlockWith(s.v.VaultKey().Reveal(), s.v.Auth().Reveal())) {
      state.SkipWithError("unreadable");
      break;
    }
    v = std::move(*read);
    state.ResumeTiming();
    if (!v->find(name, false).ok()) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_GetByNameFresh)->Apply(sizes);

void BM_Latest(benchmark::State& state) {
  Sized& s = sized(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = s.v.latest(false);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Latest)->Apply(sizes);

void BM_History(benchmark::State& state) {
  Sized& s = sized(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto h = s.v.History(s.someId);
    if (!h.ok()) state.SkipWithError("no history");
  }
}
BENCHMARK(BM_History)->Apply(sizes);

// Each Put adds a version to the vault it measures, so the runs are few:
// the 1-version vault must stay small.
void BM_Put(benchmark::State& state) {
  Sized& s = sized(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = s.v.Put(s.someId,
                     vault::Item{"entry-x", "user", vault::SecretString("x")});
    if (!r.ok()) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_Put)->Apply(sizes)->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return bench::runWithRatios(argc, argv); }
