// The console report, then each benchmark's sizes as ratios to its first
// (the 1-version vault), for the benchmarks that run one case per vault size,
// and the kept fixture of each size.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The fixture of one vault size, made at its first use and kept for the
// whole run: making a 100,000-version vault takes far longer than any case.
template <typename Fixture>
Fixture& MadeOnce(int versions) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& slot = made[versions];
  if (!slot) slot = std::make_unique<Fixture>(versions);
  return *slot;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own reporter chooses, so
  // that a saved report holds no escape sequences.
  RatioReporter()
      : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const std::string name = r.run_name.function_name;
      times_[name].emplace_back(r.run_name.args, r.GetAdjustedRealTime());
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to the 1-version vault\n");
    for (const auto& [name, list] : times_) {
      if (list.empty() || list.front().second <= 0) continue;
      std::printf("%-16s", name.c_str());
      for (const auto& [arg, t] : list) {
        std::printf("  %s: x%.2f", arg.c_str(), t / list.front().second);
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::vector<std::pair<std::string, double>>> times_;
};

// A benchmark main that reports through RatioReporter.
inline int runWithRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
