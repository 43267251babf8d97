#pragma once
// What the side-by-side benchmarks share: three repetitions by default, and
// the fastest repetition of each benchmark kept for the printed ratios.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace orvanta::bench {

// Calls benchmark::Initialize with --benchmark_repetitions=3 unless the
// command line names another number.
inline void initialize_with_repetitions(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static std::string reps = "--benchmark_repetitions=3";
  bool has_reps = false;
  for (char* a : args) has_reps = has_reps || std::string(a).starts_with("--benchmark_repetitions");
  if (!has_reps) args.insert(args.begin() + 1, reps.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}

// Keeps the fastest repetition of each benchmark, in seconds, for the ratios:
// the run least disturbed by other work.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      double seconds = r.GetAdjustedRealTime() / 1e3;  // reported in ms
      auto name = r.run_name.function_name;
      auto it = best.find(name);
      if (it == best.end() || seconds < it->second) best[name] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

}  // namespace orvanta::bench
