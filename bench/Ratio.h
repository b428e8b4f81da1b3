// Benchmarks here report ratios measured in one run: each benchmark names a
// reference benchmark, and after the run the ratio of their times is printed.
// For a pair measured with MeasureProcessCPUTime (names with /process_time),
// the ratio of the CPU time of every thread of the process is printed too: on
// a machine shared with other work the wall time mostly says how long the
// threads waited for a processor, the CPU time what they cost. A benchmark
// run with repetitions is compared by their medians.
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
      if (run.error_occurred) continue;
      // A benchmark repeated stands by the median of its repetitions, which
      // is reported after them: a pause of the machine in one repetition
      // then moves its ratio no more than the others allow.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        ns_[run.run_name.str()] = run.GetAdjustedRealTime();
        cpuNs_[run.run_name.str()] = run.GetAdjustedCPUTime();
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

// main() body shared by the benchmark programs. With `repetitions` above
// one, each benchmark is repeated that often and only the aggregates are
// shown, unless the command line asks for repetitions itself.
inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs,
                         int repetitions = 1) {
  std::vector<std::string> extra;
  bool asked = false;
  for (int i = 1; i < argc; ++i) asked = asked || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (repetitions > 1 && !asked) {
    extra = {"--benchmark_repetitions=" + std::to_string(repetitions), "--benchmark_report_aggregates_only=true"};
  }
  std::vector<char*> args(argv, argv + argc);
  for (std::string& flag : extra) args.push_back(flag.data());
  int count = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
