// The highest rate a whole logger run sustains on the simulated board in
// real time, as a multiple of the default stream (16 channels at 62,500 Hz:
// 1,000,000 words/s), for the raw and the CSV format.
//
// A run here is Logger's reader and writer (TDataThread and TLogThread)
// on the board's DMA stream paced by the real clock, from the DMA start to
// the DMA stop, writing its file. It sustains a rate when the board dropped
// no word for want of a read and the log queue stayed short (a writer
// slower than the board makes it grow without bound): at most 10 ms of the
// stream, or four buffers. The rate is raised through RateDivisor at the
// board's 10 MHz clock: halved divisors (doubled rates) first, then bisection
// between the last rate sustained and the first one not, with short runs;
// the best rate is then run three times for longer, and the share of words
// dropped there is printed with it.
//
// Each format runs with the default TransferSize (3,840-byte buffers) and
// with larger ones. Four reads of 3,840 bytes hold 77 us of a stream at 50x:
// there the threads' wake-ups (the board's stepper, the reader, the writer)
// decide, and the larger buffers show what the run's throughput allows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "bench/LoggerRun.h"
#include "bench/Ratio.h"
#include "bench/WorkDirectory.h"

namespace {

using namespace bench::loggerrun;

// The writer keeps up when its queue never holds more than this much of
// the stream (but a few buffers are always allowed: it takes them in turn).
constexpr double kBacklogSeconds = 0.010;
constexpr intptr_t kFewBuffers = 4;

struct Trial {
  RunOutcome run;
  intptr_t allowedDepth = 0;
  bool Sustained() const { return run.dropped == 0 && run.deepest <= allowedDepth && run.bytes > 0; }
};

// One run at kClockRate / Divisor scans per second for Duration.
Trial Run(logger::TLogFormat Format, uint32_t BufferBytes, uint32_t Divisor, std::chrono::milliseconds Duration) {
  Trial trial{RunLogger(Format, BufferBytes, Divisor, Duration)};
  const RunOutcome& run = trial.run;
  const double bytesPerSecond = 16.0 * kClockRate / Divisor * 4;
  trial.allowedDepth = std::max(kFewBuffers, intptr_t(kBacklogSeconds * bytesPerSecond / run.bufferBytes));
  // Each run's figures, for whoever reads the search.
  std::fprintf(stderr, "divisor %u: %llu words dropped, queue %ld deep at most, %llu bytes written\n", Divisor,
               static_cast<unsigned long long>(run.dropped), static_cast<long>(run.deepest),
               static_cast<unsigned long long>(run.bytes));
  return trial;
}

// Whether the rate is sustained in one of three short runs: the simulator's
// stepper thread, when the system holds it back for milliseconds, makes the
// scans of that time at once, beyond what four queued reads and the spare
// room take, however well the run keeps up.
bool Sustained(logger::TLogFormat Format, uint32_t BufferBytes, uint32_t Divisor) {
  for (int i = 0; i < 3; ++i) {
    if (Run(Format, BufferBytes, Divisor, std::chrono::milliseconds(200)).Sustained()) return true;
  }
  return false;
}

// The smallest divisor (highest rate) that Sustained finds sustained.
uint32_t Search(logger::TLogFormat Format, uint32_t BufferBytes) {
  uint32_t good = 0, bad = 0;
  for (uint32_t divisor = kDefaultDivisor; divisor >= 1; divisor /= 2) {
    if (!Sustained(Format, BufferBytes, divisor)) {
      bad = divisor;
      break;
    }
    good = divisor;
  }
  if (good == 0) return 0;
  while (bad != 0 && good - bad > 1) {
    const uint32_t middle = (good + bad) / 2;
    (Sustained(Format, BufferBytes, middle) ? good : bad) = middle;
  }
  return good;
}

std::map<std::string, std::string> figures;
// Each run's sustained rate, as a multiple of the default stream, and the
// share of the words dropped in the 1 s runs at that rate, in percent.
std::map<std::string, std::pair<double, double>> multiples;

std::string RunName(logger::TLogFormat Format, uint32_t BufferBytes) {
  return std::string(Format == logger::TLogFormat::Raw ? "raw" : "CSV") + ", " + std::to_string(BufferBytes) +
         "-byte buffers";
}

void BM_SustainedRate(benchmark::State& state, logger::TLogFormat Format, uint32_t BufferBytes,
                      const std::string& Name) {
  for (auto _ : state) {
    const uint32_t divisor = Search(Format, BufferBytes);
    if (divisor == 0) {
      state.SkipWithError("not even the default rate is sustained");
      return;
    }
    // The same rate for longer: how many of three 1 s runs drop nothing,
    // and the share of the words dropped in all three.
    int clean = 0;
    uint64_t dropped = 0;
    for (int i = 0; i < 3; ++i) {
      const Trial check = Run(Format, BufferBytes, divisor, std::chrono::milliseconds(1000));
      clean += check.Sustained() ? 1 : 0;
      dropped += check.run.dropped;
    }
    const double words = 16.0 * kClockRate / divisor;
    const double droppedShare = 100.0 * double(dropped) / (words * 3.0);
    state.counters["divisor"] = divisor;
    state.counters["x_default"] = words / kDefaultWordsPerSecond;
    multiples[Name] = {words / kDefaultWordsPerSecond, droppedShare};
    char line[200];
    std::snprintf(
        line, sizeof line,
        "%.1fx the default stream (divisor %u, %.1f M words/s); 1 s runs: %d of 3 clean, %.4f%% of the words dropped",
        words / kDefaultWordsPerSecond, divisor, words / 1e6, clean, droppedShare);
    figures[Name] = line;
  }
}
// Both formats with the default buffers and with larger ones.
void RegisterRuns() {
  using logger::TLogFormat;
  for (const uint32_t bytes : {kDefaultBufferBytes, 0x10000u, 0x40000u}) {
    for (const TLogFormat format : {TLogFormat::Raw, TLogFormat::AllChannelsCsv}) {
      const std::string name = RunName(format, bytes);
      benchmark::RegisterBenchmark(
          ("BM_SustainedRate/" + name).c_str(),
          [format, bytes, name](benchmark::State& state) { BM_SustainedRate(state, format, bytes, name); })
          ->Iterations(1)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkDirectory files("logger-run-");
  sim::AnalogBus::At(kBoard).SetDmaCountingPattern(true);
  RegisterRuns();
  const int result = bench::RunWithRatios(argc, argv, {});
  for (const auto& [name, line] : figures) std::printf("sustained %s: %s\n", name.c_str(), line.c_str());
  // The figures a run with 256 KiB buffers is judged by.
  const auto multiple = [](logger::TLogFormat Format) {
    const auto it = multiples.find(RunName(Format, 0x40000u));
    if (it == multiples.end()) return std::string("not run");
    char text[80];
    std::snprintf(text, sizeof text, "%.1fx (%.4f%% dropped in 1 s runs)", it->second.first, it->second.second);
    return std::string(text);
  };
  std::printf("262144-byte buffers, highest rate sustained, as a multiple of the default stream: raw %s, CSV %s\n",
              multiple(logger::TLogFormat::Raw).c_str(), multiple(logger::TLogFormat::AllChannelsCsv).c_str());
  return result;
}
