// Logger at its default settings on a busy machine: the words the board
// drops for want of a read while eight processes of the program's own keep
// every core busy at normal priority.
//
// A run is Logger's reader and writer (TDataThread and TLogThread) on the
// board's DMA stream paced by the real clock: the buffers Logger asks for
// (0xF00 bytes), 16 channels at 62,500 Hz (1,000,000 words/s), for 5 s.
// Ten runs per format; each run's drops are printed, and their sum. The
// goal is none: the reader keeps four reads queued, 3.8 ms of the stream,
// so a drop means that it, or the board's stepper, was held off the
// processor for longer than that.
//
// The machine's own load average is printed before and after, since the
// figures also depend on what else runs there. So is what the machine itself
// allows: under the same load, before the runs, a thread at the board
// stepper's level sleeps 0.5 ms at a time, as the stepper does, and counts
// the wake-ups later than the queued reads and the board's spare room cover.
// A machine that holds such a thread back for longer drops words however
// well the program keeps up.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoggerRun.h"
#include "bench/Ratio.h"
#include "bench/WorkDirectory.h"
#include "platform/devices/DeviceCalls.h"

namespace {

using namespace bench::loggerrun;

constexpr int kBusyProcesses = 8;
constexpr int kRuns = 10;
constexpr auto kRunLength = std::chrono::seconds(5);

// Processes that spin until the object goes (or the program dies), started
// before the program has a thread of its own besides the main one.
class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  size_t Count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Four queued reads and the board's two spare transfers of 0xF00 bytes, at
// 1,000,000 words/s.
constexpr auto kStreamHeld = std::chrono::microseconds(6 * kDefaultBufferBytes / 4);
constexpr auto kCheckLength = std::chrono::seconds(10);

// Wake-ups of a thread at the stepper's level that came later than the
// stream the program holds, and the latest, in kCheckLength.
std::string StallsOfTheMachine() {
  int stalls = 0;
  std::chrono::steady_clock::duration latest{};
  std::thread([&] {
    winsim::devices::RunAsHardware();
    const auto end = std::chrono::steady_clock::now() + kCheckLength;
    for (auto now = std::chrono::steady_clock::now(); now < end;) {
      const auto due = now + std::chrono::microseconds(500);
      std::this_thread::sleep_until(due);
      now = std::chrono::steady_clock::now();
      latest = std::max(latest, now - due);
      if (now - due > kStreamHeld) ++stalls;
    }
  }).join();
  return std::to_string(stalls) + " wake-ups later than " + std::to_string(kStreamHeld.count()) +
         " us in " + std::to_string(kCheckLength.count()) + " s, the latest " +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(latest).count()) + " us late";
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One run as Logger's Go and Stop make it; returns the words dropped.
uint64_t WordsDroppedInOneRun(logger::TLogFormat format) {
  return RunLogger(format, kDefaultBufferBytes, kDefaultDivisor, kRunLength).dropped;
}

std::vector<std::string> totals;

void BM_DroppedUnderLoad(benchmark::State& state, logger::TLogFormat format, const char* name) {
  for (auto _ : state) {
    uint64_t total = 0;
    for (int run = 1; run <= kRuns; ++run) {
      const uint64_t dropped = WordsDroppedInOneRun(format);
      std::printf("%s, run %d of %d: %llu words dropped (load average %s)\n", name, run, kRuns,
                  static_cast<unsigned long long>(dropped), LoadAverage().c_str());
      std::fflush(stdout);
      total += dropped;
    }
    state.counters["dropped"] = static_cast<double>(total);
    totals.push_back(std::string(name) + ": " + std::to_string(total) + " words dropped in " + std::to_string(kRuns) +
                     " runs of " + std::to_string(kRunLength.count()) + " s");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const BusyProcesses load(kBusyProcesses);
  const bench::WorkDirectory files("logger-load-");
  sim::AnalogBus::At(kBoard).SetDmaCountingPattern(true);
  std::printf("%zu busy processes; load average before: %s\n", load.Count(), LoadAverage().c_str());
  const std::string stalls = StallsOfTheMachine();
  std::printf("the machine, for a thread at the board's level: %s\n", stalls.c_str());
  benchmark::RegisterBenchmark(
      "BM_DroppedUnderLoad/raw",
      [](benchmark::State& state) { BM_DroppedUnderLoad(state, logger::TLogFormat::Raw, "raw"); })
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_DroppedUnderLoad/CSV",
      [](benchmark::State& state) { BM_DroppedUnderLoad(state, logger::TLogFormat::AllChannelsCsv, "CSV"); })
      ->Iterations(1)
      ->UseRealTime();
  const int result = bench::RunWithRatios(argc, argv, {});
  for (const std::string& line : totals) std::printf("total %s\n", line.c_str());
  std::printf("the machine, for a thread at the board's level, before the runs: %s\n", stalls.c_str());
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return result;
}
