// Cost of the vault operations beyond key derivation: opening a vault with
// the real key-derivation costs, saving, and the version log at 10,000
// versions over 2,000 entries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace {

std::string tempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/ks-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Builds a vault with `entries` entries of `perEntry` versions each, with
// cheap key derivation, saved once.
vault::Vault bigVault(const std::string& path, int entries, int perEntry) {
  vault::Result<vault::Vault> v =
      vault::Create(path, "b@example.com", "pw", "", vault::testing::kCheapKdf);
  if (!v.ok()) std::abort();
  std::vector<std::string> ids;
  for (int e = 0; e < entries; ++e) {
    vault::Item item{"entry-" + std::to_string(e), "user",
                     vault::SecretString("password-" + std::to_string(e))};
    ids.push_back(v->append("", item)->id);
  }
  for (int round = 1; round < perEntry; ++round) {
    for (int e = 0; e < entries; ++e) {
      vault::Item item{"entry-" + std::to_string(e), "user",
                       vault::SecretString("pw-" + std::to_string(round))};
      if (!v->append(ids[e], item).ok()) std::abort();
    }
  }
  if (v->Save()) std::abort();
  return std::move(*v);
}

struct Big {
  std::string dir = tempDir();
  vault::Vault v = bigVault(dir + "/vault.json", 2000, 5);
  ~Big() { std::filesystem::remove_all(dir); }
};

Big& big() {
  static Big b;
  return b;
}

void BM_Latest(benchmark::State& state) {
  for (auto _ : state) {
    auto list = big().v.latest(false);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Latest)->Unit(benchmark::kMillisecond);

void BM_FindByName(benchmark::State& state) {
  for (auto _ : state) {
    auto e = big().v.find("ENTRY-1234", false);
    if (!e.ok()) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_FindByName)->Unit(benchmark::kMillisecond);

// Save with no other writer: the whole file rewritten, with the lock and
// one stat of the file to see that no other process replaced it.
void BM_Save(benchmark::State& state) {
  Big& b = big();
  for (auto _ : state) {
    if (b.v.Save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

// Put appends and rewrites the whole file.
void BM_Put(benchmark::State& state) {
  Big& b = big();
  std::string id = b.v.find("entry-7", false)->ID;
  for (auto _ : state) {
    auto r =
        b.v.Put(id, vault::Item{"entry-7", "user", vault::SecretString("x")});
    if (!r.ok()) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_Put)->Unit(benchmark::kMillisecond);

// Save right after another process saved a version of its own: the file
// is read again and merged in before it is rewritten.
void BM_SaveAfterAnotherWriter(benchmark::State& state) {
  Big& b = big();
  auto other = vault::Open(b.dir + "/vault.json", "pw");
  if (!other.ok()) std::abort();
  const std::string id = b.v.find("entry-8", false)->ID;
  for (auto _ : state) {
    state.PauseTiming();
    if (!other
             ->Put(id, vault::Item{"entry-8", "user", vault::SecretString("y")})
             .ok())
      std::abort();
    state.ResumeTiming();
    if (b.v.Save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveAfterAnotherWriter)->Unit(benchmark::kMillisecond);

// Reading and parsing the 10,000-version file, without key derivation.
void BM_ReadFile(benchmark::State& state) {
  const std::string path = big().dir + "/vault.json";
  for (auto _ : state) {
    auto v = vault::read(path);
    if (!v.ok()) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

// A whole Open of a fresh vault with the shipped key-derivation costs.
void BM_OpenDefaultCosts(benchmark::State& state) {
  std::string dir = tempDir();
  auto made = vault::Create(dir + "/vault.json", "b@example.com", "pw", "");
  if (!made.ok()) std::abort();
  for (auto _ : state) {
    auto v = vault::Open(dir + "/vault.json", "pw");
    if (!v.ok()) state.SkipWithError("open failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenDefaultCosts)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
