// The cost of one immediate reading (ADC_GetImmediateV) on each register map
// of the default boards: board 0 on the 16-bit map, board 1 on the newer
// 32-bit map.
//
// (a) Driver requests per reading, counted from the simulator's request log.
//     On the 16-bit map a reading scans both sequencers, 33 requests each,
//     after the two range writes.
// (b) Time against the same number of bare PIO_In32 calls in the same run:
//     what the reading costs beyond its requests. On the 32-bit map the 15 µs
//     pacing of each conversion dominates.
//
// And the cost of the volts of one raw word (RawToVolts), which the
// acquisition engine computes for every sample it delivers as volts:
//
// (c) Time against a plain multiply of the same counts by their range's step
//     in double, the cheapest conversion there is (though one last place off
//     for about a quarter of the counts). Once with the caller at
//     round-to-nearest, where the conversion leaves the floating-point
//     environment alone, once at round-upward, where it sets and restores
//     the rounding mode for each word.
// (d) The engine's volts delivery (SplitSamples over a chunk: volts and low
//     words, one rounding scope for the chunk) per word, against the same
//     plain multiply, at both roundings of the caller.
//
// And the cost of the lock routine (TLockHold) that the exports run their
// bodies under:
//
// (e) Taking and releasing all three of a board's locks through it (the
//     thread goes time-critical before and back to normal after), against
//     the same three mutexes taken and released bare: what the priority
//     changes around a lock add; and against two bare kernel crossings,
//     what two SetThreadPriority calls cost a thread on Windows, where each
//     is a system call.
//
// The program links Veyra's units rather than loading the library, because
// RawToVolts is no export; it starts and stops them as the library's entry
// would.
#include <sys/syscall.h>
#include <unistd.h>

#include <cfenv>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "veyra/ADCExports.h"
#include "veyra/CoreExports.h"
#include "bench/Ratio.h"
#include "sim/analog/AnalogBoard.h"
#include "veyra.h"

namespace {

constexpr uint32_t kRangeCode = 1;      // a fixed range: two range writes per reading
constexpr int64_t kLogClearEvery = 64;  // readings between clears of the request log
// The log is a ring: deep enough to hold every request between two clears,
// or the count would miss the ones it pushed out.
constexpr size_t kLogDepth = 1 << 16;

struct MapUnderTest {
  uint64_t iBoard;
  const char* label;
  size_t requestsPerReading = 0;
};

MapUnderTest maps[] = {{0, "16-bit map"}, {1, "32-bit map"}};

// Runs `body` once per iteration and reports the board's requests per
// iteration. The log is emptied outside the timed region so it stays small.
template <typename Body>
void CountingRequests(benchmark::State& state, uint64_t iBoard, Body body) {
  sim::AnalogBoard& board = sim::AnalogBus::At(iBoard);
  const size_t savedDepth = board.LogDepth();
  board.SetLogDepth(kLogDepth);
  board.ClearLog();
  double requests = 0;
  bool logFilled = false;
  auto takeCount = [&] {
    const size_t logged = board.Log().size();
    logFilled = logFilled || logged >= kLogDepth;
    requests += double(logged);
    board.ClearLog();
  };
  int64_t sinceClear = 0;
  for (auto _ : state) {
    body();
    if (++sinceClear == kLogClearEvery) {
      state.PauseTiming();
      takeCount();
      sinceClear = 0;
      state.ResumeTiming();
    }
  }
  takeCount();
  board.SetLogDepth(savedDepth);
  if (logFilled) state.SkipWithError("the request log filled up between clears: the count would be short");
  state.counters["requests_per_iteration"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}

void ImmediateV(benchmark::State& state, uint64_t iBoard) {
  CountingRequests(state, iBoard, [&] {
    double v = 0;
    if (ADC_GetImmediateV(iBoard, 0, &v, 3, kRangeCode) != 0) state.SkipWithError("ADC_GetImmediateV failed");
    benchmark::DoNotOptimize(v);
  });
}

void BarePIO_In32(benchmark::State& state, uint64_t iBoard, size_t calls) {
  CountingRequests(state, iBoard, [&] {
    for (size_t n = 0; n < calls; ++n) benchmark::DoNotOptimize(PIO_In32(iBoard, veyra::regClockRate));
  });
}

// Requests of one reading, from the log.
size_t RequestsOfOneReading(uint64_t iBoard) {
  sim::AnalogBoard& board = sim::AnalogBus::At(iBoard);
  board.ClearLog();
  double v = 0;
  const TResultCode result = ADC_GetImmediateV(iBoard, 0, &v, 3, kRangeCode);
  const size_t requests = board.Log().size();
  board.ClearLog();
  if (result != 0) std::printf("ADC_GetImmediateV on board %" PRIu64 " failed with %u\n", iBoard, unsigned(result));
  return requests;
}

// Raw words of every range but the empty index 6, with counts spread over
// the whole scale.
std::vector<veyra::TRawSample> WordsOfEveryRange() {
  constexpr uint32_t kRangeIndexes[] = {0, 1, 2, 3, 4, 5, 7};
  std::vector<veyra::TRawSample> words(4096);
  uint32_t count = 12345;
  for (size_t i = 0; i < words.size(); ++i) {
    count = count * 1103515245u + 12345u;
    words[i] = (kRangeIndexes[i % 7] << 16) | (count >> 16);
  }
  return words;
}
const std::vector<veyra::TRawSample> kWords = WordsOfEveryRange();

constexpr double kVoltsPerCount[8] = {0.00075,      0.0003125,     0.00015625, 0.000078125,
                                      0.0000390625, 0.00001953125, 0.0,        0.000625};

void VoltsByPlainMultiply(benchmark::State& state) {
  for (auto _ : state) {
    for (veyra::TRawSample word : kWords) {
      double volts = double(veyra::RawCounts(word)) * kVoltsPerCount[veyra::RawGain(word)];
      benchmark::DoNotOptimize(volts);
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kWords.size()));
}

void VoltsByRawToVolts(benchmark::State& state, int callersRounding) {
  const int saved = std::fegetround();
  std::fesetround(callersRounding);
  for (auto _ : state) {
    for (veyra::TRawSample word : kWords) {
      double volts = veyra::RawToVolts(word);
      benchmark::DoNotOptimize(volts);
    }
  }
  std::fesetround(saved);
  state.SetItemsProcessed(state.iterations() * int64_t(kWords.size()));
}

// The volts delivery of the engine: a chunk's words split into volts and
// low words, one floating-point scope for the whole chunk.
void VoltsDelivery(benchmark::State& state, int callersRounding) {
  const int saved = std::fegetround();
  std::fesetround(callersRounding);
  std::vector<double> volts(kWords.size());
  std::vector<uint16_t> low(kWords.size());
  for (auto _ : state) {
    veyra::SplitSamples(kWords.data(), kWords.size(), low.data(), nullptr, nullptr, volts.data());
    benchmark::DoNotOptimize(volts.data());
    benchmark::ClobberMemory();
  }
  std::fesetround(saved);
  state.SetItemsProcessed(state.iterations() * int64_t(kWords.size()));
}

void LockRoutine(benchmark::State& state) {
  for (auto _ : state) {
    const veyra::TLockHold hold(veyra::DeviceData[0], veyra::lkBoard | veyra::lkSequencer0 | veyra::lkSequencer1);
    benchmark::DoNotOptimize(&hold);
  }
}

void BareMutexes(benchmark::State& state) {
  const veyra::TDeviceData& board = veyra::DeviceData[0];
  const HANDLE mutexes[] = {board.hThreadingMutex, board.SequencerAcq[0].hMutex, board.SequencerAcq[1].hMutex};
  for (auto _ : state) {
    for (HANDLE m : mutexes) WaitForSingleObject(m, INFINITE);
    for (HANDLE m : mutexes) ReleaseMutex(m);
  }
}

// A system call that does no work and that the C library does not cache.
void TwoKernelCrossings(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(syscall(SYS_getppid));
    benchmark::DoNotOptimize(syscall(SYS_getppid));
  }
}

}  // namespace

int main(int argc, char** argv) {
  veyra::InitializeLibrary();
  // Give every input a voltage, so the readings convert real values.
  for (const MapUnderTest& m : maps) {
    sim::AnalogBoard& board = sim::AnalogBus::At(m.iBoard);
    for (unsigned s = 0; s < 2; ++s) {
      for (unsigned c = 0; c < 8; ++c) board.SetChannelVolts(s, c, 0.5 * c - 1.75);
    }
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  for (MapUnderTest& m : maps) {
    m.requestsPerReading = RequestsOfOneReading(m.iBoard);
    const std::string reading = std::string("ADC_GetImmediateV/") + m.label;
    const std::string reference = "PIO_In32_x" + std::to_string(m.requestsPerReading) + "/" + m.label;
    benchmark::RegisterBenchmark(reading.c_str(), ImmediateV, m.iBoard);
    benchmark::RegisterBenchmark(reference.c_str(), BarePIO_In32, m.iBoard, m.requestsPerReading);
    pairs.emplace_back(reading, reference);
  }

  std::printf("driver requests per reading, %s: %zu (33 per sequencer + 2 range writes = %d)\n", maps[0].label,
              maps[0].requestsPerReading, 2 * 33 + 2);
  std::printf("driver requests per reading, %s: %zu\n", maps[1].label, maps[1].requestsPerReading);

  benchmark::RegisterBenchmark("VoltsByPlainMultiply", VoltsByPlainMultiply);
  benchmark::RegisterBenchmark("RawToVolts/caller at nearest", VoltsByRawToVolts, FE_TONEAREST);
  benchmark::RegisterBenchmark("RawToVolts/caller at upward", VoltsByRawToVolts, FE_UPWARD);
  pairs.emplace_back("RawToVolts/caller at nearest", "VoltsByPlainMultiply");
  pairs.emplace_back("RawToVolts/caller at upward", "VoltsByPlainMultiply");
  benchmark::RegisterBenchmark("VoltsDelivery/caller at nearest", VoltsDelivery, FE_TONEAREST);
  benchmark::RegisterBenchmark("VoltsDelivery/caller at upward", VoltsDelivery, FE_UPWARD);
  pairs.emplace_back("VoltsDelivery/caller at nearest", "VoltsByPlainMultiply");
  pairs.emplace_back("VoltsDelivery/caller at upward", "VoltsByPlainMultiply");

  benchmark::RegisterBenchmark("LockRoutine/all three locks", LockRoutine);
  benchmark::RegisterBenchmark("BareMutexes/the same three", BareMutexes);
  benchmark::RegisterBenchmark("TwoKernelCrossings", TwoKernelCrossings);
  pairs.emplace_back("LockRoutine/all three locks", "BareMutexes/the same three");
  pairs.emplace_back("LockRoutine/all three locks", "TwoKernelCrossings");

  const int result = bench::RunWithRatios(argc, argv, pairs);
  veyra::ProcessDetach();
  return result;
}
