// Benchmarks here report ratios measured in one run: each benchmark names a
// reference benchmark, and after the run the ratio of their times is printed.
// For a pair measured with MeasureProcessCPUTime (names with /process_time),
// the ratio of the CPU time of every thread of the process is printed too: on
// a machine shared with other work the wall time mostly says how long the
// threads waited for a processor, the CPU time what they cost.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.error_occurred == false) {
        ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
        cpuNs_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "<measured> / <reference> = ratio" for each pair that ran.
  void PrintRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    for (const auto& [measured, reference] : pairs) {
      auto m = ns_.find(measured);
      auto r = ns_.find(reference);
      if (m != ns_.end() && r != ns_.end() && r->second > 0) {
        std::printf("ratio %s / %s = %.2f\n", measured.c_str(), reference.c_str(), m->second / r->second);
      }
      auto mc = cpuNs_.find(measured);
      auto rc = cpuNs_.find(reference);
      if (measured.find("/process_time") != std::string::npos && mc != cpuNs_.end() && rc != cpuNs_.end() &&
          rc->second > 0) {
        std::printf("process CPU ratio %s / %s = %.2f\n", measured.c_str(), reference.c_str(),
                    mc->second / rc->second);
      }
    }
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> cpuNs_;
};

// main() body shared by the benchmark programs.
inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
