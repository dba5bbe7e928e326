// Two commands timed in turn in every iteration of one benchmark, so that a
// machine whose speed drifts (other work on a shared host) moves both alike
// and their ratio stays meaningful.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace bench {

// Runs ours and theirs once per iteration, alternating which goes first so
// that neither always finds the caches or page pools the other left. Each
// returns its seconds, or a negative number when it failed, which ends the
// benchmark with an error. The iteration time is ours (the benchmark wants
// UseManualTime); the counters give both means in milliseconds under the
// given names and "ratio", ours over theirs.
template <typename Ours, typename Theirs>
void runPaired(benchmark::State& state, const std::string& oursName, Ours ours,
               const std::string& theirsName, Theirs theirs) {
  double oursTotal = 0, theirsTotal = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const bool oursFirst = n++ % 2 == 0;
    double a = oursFirst ? ours() : 0;
    const double b = theirs();
    if (!oursFirst) a = ours();
    if (a < 0 || b < 0) {
      state.SkipWithError("a paired command failed");
      return;
    }
    oursTotal += a;
    theirsTotal += b;
    state.SetIterationTime(a);
  }
  state.counters[oursName] = oursTotal * 1e3 / static_cast<double>(n);
  state.counters[theirsName] = theirsTotal * 1e3 / static_cast<double>(n);
  state.counters["ratio"] = oursTotal / theirsTotal;
}

}  // namespace bench
