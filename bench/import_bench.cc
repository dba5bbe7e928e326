// Importing a 5,000-row export into a vault: one seal per row and a single
// write of the vault file at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace {

constexpr int kRows = 5000;

std::string exportText() {
  std::string csv = "name,url,username,password,note\r\n";
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    csv += "site" + n + ",https://site" + n + ".example.com/login,user" + n +
           ",pw-" + n + "-xK9!q,\"note " + n + ", with a comma\"\r\n";
  }
  return csv;
}

void BM_Import5000Rows(benchmark::State& state) {
  const std::string csv = exportText();
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/ks-import-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new path each time, so every import starts from an empty vault instead of one already
    // holding these rows.
    const std::string path = dir + "/vault" + std::to_string(run++) + ".json";
    vault::Result<vault::Vault> v = vault::Create(
        path, "bench@example.com", "master", "", vault::testing::kCheapKdf);
    if (!v.ok()) {
      state.SkipWithError(v.error().message().c_str());
      break;
    }
    // ImportCSV consumes the stream, so each iteration needs its own, built while the clock is
    // stopped.
    std::istringstream in(csv);
    state.ResumeTiming();
    vault::Vault::ImportCounts got = v->ImportCSV(in);
    if (got.err || got.imported != kRows) {
      state.SkipWithError("import failed");
      break;
    }
  }
  // The failures above break rather than return, so the directory is removed after them too.
  std::filesystem::remove_all(dir);
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_Import5000Rows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
