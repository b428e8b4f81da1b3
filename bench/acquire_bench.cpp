// The cost of the acquisition engine, on one board of the 16-bit map with a
// deep FIFO, configured before the program loads the library.
//
// (a) Time per delivered chunk, to a raw callback and through the data
//     calls, against the board reads of the same words made directly in the
//     same run (a FIFOCount read and one block read per chunk): what the
//     engine's threads, pools and hand-overs add to the reads it must make.
//     Chunks of 1,024 and of 8,192 samples: the hand-overs cost the same per
//     chunk, the reads grow with it.
//     The FIFO is filled by the program, so both sides read the same words.
//     Each also reports the CPU time of all the process's threads, whose
//     ratio holds on a busy machine where the wall time does not.
// (b) Allocations per chunk once the run is warm, from the stand-in's count
//     of LocalAlloc calls: chunks are recycled, not allocated.
// (c) The highest stream rate the real-time simulator's clocked acquisition
//     sustains without losing a sample (FIFO overflow or a gap in the
//     counting pattern), to a raw callback and by polling, in samples per
//     second, on a board with the FIFO as built (4096 words). Rates are
//     tried in steps; each for a fixed wall time.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <chrono>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/Ratio.h"
#include "boards/AnalogFormat.h"
#include "platform/devices/Clock.h"
#include "platform/posix/WinSim.h"
#include "sim/analog/AnalogBoard.h"
#include "tests/support/SharedLibrary.h"
#include "veyra.h"

namespace {

constexpr uint64_t kBoard = 0;
constexpr uint32_t kSeq = 0;
constexpr uint32_t kChunksPerRound = 64;  // per interrupt: the engine's hand-overs, not its wake-up, are measured
constexpr size_t kFifoWords = 1 << 20;
// Each cost is the median of this many runs: on a virtual machine one run in
// a few is slowed by the host, for either side of a ratio.
constexpr int kRepetitions = 5;

// Board 0 has a deep FIFO, so that a round of many chunks waits in it; board 1
// the FIFO of the board as built, whose depth decides what rate is lossless.
constexpr uint64_t kLosslessBoard = 1;
sim::AnalogBoard& Board() { return sim::AnalogBus::At(kBoard); }
sim::AnalogBoard& LosslessBoard() { return sim::AnalogBus::At(kLosslessBoard); }

// The library's functions, bound once it is loaded.
testsupport::SharedLibrary library;
decltype(&::PIO_In32) PIO_In32;
decltype(&::PIO_Out32) PIO_Out32;
decltype(&::PIO_INS32) PIO_INS32;
decltype(&::ADC_ConfigureAcquire) ADC_ConfigureAcquire;
decltype(&::ADC_SetCallback) ADC_SetCallback;
decltype(&::ADC_AcquireStream) ADC_AcquireStream;
decltype(&::ADC_AcquireEnd) ADC_AcquireEnd;
decltype(&::ADC_GetDataRaw) ADC_GetDataRaw;

bool LoadLibrary() {
  sim::AnalogBus::Reset();
  sim::AnalogBus::Add({.deviceId = 0x1100, .fifoCapacity = kFifoWords});
  sim::AnalogBus::Add({.deviceId = 0x1100});
  if (!library.Open(VEYRA_LIBRARY_PATH)) return false;
  auto bind = [](auto& f, const char* name) {
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(library.Symbol(name));
    return f != nullptr;
  };
  return bind(PIO_In32, "PIO_In32") && bind(PIO_Out32, "PIO_Out32") && bind(PIO_INS32, "PIO_INS32") &&
         bind(ADC_ConfigureAcquire, "ADC_ConfigureAcquire") && bind(ADC_SetCallback, "ADC_SetCallback") &&
         bind(ADC_AcquireStream, "ADC_AcquireStream") && bind(ADC_AcquireEnd, "ADC_AcquireEnd") &&
         bind(ADC_GetDataRaw, "ADC_GetDataRaw");
}

std::atomic<uint64_t> delivered{0};
// The count AwaitDelivered waits for: the callback wakes the program once,
// when it is reached, not for every chunk, so that the program's own
// wake-ups are not counted as the engine's.
uint64_t awaited = 0;
std::mutex deliveredLock;
std::condition_variable deliveredMore;
void VEYRA_VBCALL CountSamples(uint64_t, uint32_t, uint32_t n, uint32_t*) {
  bool reached;
  {
    std::lock_guard<std::mutex> g(deliveredLock);
    delivered += n;
    reached = delivered >= awaited;
  }
  if (reached) deliveredMore.notify_one();
}

// Continuity of the counting pattern across callbacks.
std::atomic<uint64_t> gaps{0};
uint16_t expected = 0;
void VEYRA_VBCALL CheckCounting(uint64_t, uint32_t, uint32_t n, uint32_t* words) {
  for (uint32_t i = 0; i < n; ++i) {
    if (uint16_t(words[i]) != expected) ++gaps;
    expected = uint16_t(words[i] + 1);
  }
  delivered += n;
}

std::vector<uint32_t> Words(size_t n) {
  std::vector<uint32_t> words(n);
  for (size_t i = 0; i < n; ++i) words[i] = 0x00010000u | uint32_t(i & 0xFFFF);
  return words;
}

// Raises the interrupt while the interrupt thread waits, until `done`. An
// acquire thread that was not yet waiting when the interrupt came sleeps
// until the next one, as on a board, so the interrupt is raised again while
// nothing happens; between looks the program sleeps, as a client would,
// rather than compete with the engine for the board and its locks.
template <typename Done>
void Pump(Done done) {
  while (!done()) {
    if (Board().PendingIrqWaits() > 0) Board().RaiseInterrupt();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Waits for the callback to have delivered `target` samples in all. Until
// the round's first chunk arrives, the interrupt may have come before the
// interrupt thread waited for it, so the program looks again every 50 us;
// after that it only checks now and then that the engine is not waiting
// for another one.
void AwaitDelivered(uint64_t target) {
  std::unique_lock<std::mutex> g(deliveredLock);
  awaited = target;
  const uint64_t start = delivered;
  while (delivered < target) {
    const auto look = delivered == start ? std::chrono::microseconds(50) : std::chrono::microseconds(2000);
    if (deliveredMore.wait_for(g, look) == std::cv_status::timeout && Board().PendingIrqWaits() > 0)
      Board().RaiseInterrupt();
  }
}

void Quiet() {
  // The log would copy every word of every block read.
  Board().SetLogDepth(0);
}

// (a) The board reads the engine makes, made directly. They are made on a
// thread of their own, as the engine makes them: the words the program
// pushes then reach the reading processor as they reach the engine's, and
// the ratio counts only what the engine adds. A round starts and ends with
// a hand-over between the two threads, as a round of the engine does.
void BoardReads(benchmark::State& state) {
  const uint32_t kChunkWords = uint32_t(state.range(0));
  Quiet();
  const std::vector<uint32_t> words = Words(kChunkWords * kChunksPerRound);
  std::mutex lock;
  std::condition_variable changed;
  uint64_t requested = 0, done = 0;
  bool end = false;
  std::thread reader([&] {
    std::vector<uint32_t> buffer(kChunkWords);
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      changed.wait(g, [&] { return end || requested > done; });
      if (end) return;
      g.unlock();
      for (uint32_t c = 0; c < kChunksPerRound; ++c) {
        benchmark::DoNotOptimize(PIO_In32(kBoard, boards::regFIFOCount));
        PIO_INS32(kBoard, boards::regFIFOData, kChunkWords, buffer.data());
      }
      g.lock();
      ++done;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    Board().PushFifo(kSeq, words);
    std::unique_lock<std::mutex> g(lock);
    ++requested;
    changed.notify_all();
    changed.wait(g, [&] { return done == requested; });
  }
  {
    std::lock_guard<std::mutex> g(lock);
    end = true;
  }
  changed.notify_all();
  reader.join();
  state.SetItemsProcessed(state.iterations() * kChunksPerRound);
}
BENCHMARK(BoardReads)->Arg(1024)->Arg(8192)->MeasureProcessCPUTime()->UseRealTime();

// Runs the rounds of a running acquisition: warm ones first, until the pools
// hold what the run needs, then the timed ones, counting the allocations.
template <typename Round>
void MeasureRounds(benchmark::State& state, Round round) {
  for (int i = 0; i < 16; ++i) round();
  const size_t allocationsBefore = winsim::LocalAllocCalls();
  for (auto _ : state) round();
  const double chunks = double(state.iterations()) * kChunksPerRound;
  state.counters["allocations_per_chunk"] = double(winsim::LocalAllocCalls() - allocationsBefore) / chunks;
  state.SetItemsProcessed(int64_t(chunks));
}

// (a) and (b): the same words through a running acquisition to a callback.
void EngineToCallback(benchmark::State& state) {
  const uint32_t kChunkWords = uint32_t(state.range(0));
  Quiet();
  ADC_ConfigureAcquire(kBoard, kSeq, 1, kChunkWords * 4);
  ADC_SetCallback(kBoard, kSeq, VEYRA_CALLBACK_RAW, reinterpret_cast<void*>(&CountSamples));
  ADC_AcquireStream(kBoard, kSeq);
  const std::vector<uint32_t> words = Words(kChunkWords * kChunksPerRound);
  uint64_t target = delivered;
  auto round = [&] {
    Board().PushFifo(kSeq, words);
    target += words.size();
    Board().RaiseInterrupt();
    AwaitDelivered(target);
  };
  MeasureRounds(state, round);
  ADC_AcquireEnd(kBoard, kSeq);
  ADC_SetCallback(kBoard, kSeq, VEYRA_CALLBACK_NONE, nullptr);
}
BENCHMARK(EngineToCallback)->Arg(1024)->Arg(8192)->MeasureProcessCPUTime()->UseRealTime();

// (a) and (b): the same words through a running acquisition to the data calls.
void EngineToDataCalls(benchmark::State& state) {
  const uint32_t kChunkWords = uint32_t(state.range(0));
  Quiet();
  ADC_ConfigureAcquire(kBoard, kSeq, 1, kChunkWords * 4);
  ADC_AcquireStream(kBoard, kSeq);
  const std::vector<uint32_t> words = Words(kChunkWords * kChunksPerRound);
  std::vector<uint32_t> buffer(words.size());
  auto round = [&] {
    Board().PushFifo(kSeq, words);
    size_t got = 0;
    Pump([&] {
      uint32_t n = 0;
      ADC_GetDataRaw(kBoard, kSeq, uint32_t(buffer.size() - got), &n, buffer.data() + got);
      got += n;
      return got == words.size();
    });
  };
  MeasureRounds(state, round);
  ADC_AcquireEnd(kBoard, kSeq);
}
BENCHMARK(EngineToDataCalls)->Arg(1024)->Arg(8192)->MeasureProcessCPUTime()->UseRealTime();

// (c) One stream at ClockRate / divisor for `seconds` of wall time: lossless
// when the FIFO never overflowed and the counting pattern arrived whole.
bool Lossless(uint32_t divisor, bool polling, double seconds) {
  LosslessBoard().SetRegister(boards::regRateDivisor, 4, divisor);
  LosslessBoard().SetCountingPattern(kSeq, true);
  PIO_Out32(kLosslessBoard, boards::regFIFOData, 0);  // empty FIFO, overflow count 0
  delivered = 0;
  gaps = 0;
  expected = 0;
  ADC_ConfigureAcquire(kLosslessBoard, kSeq, 0, 0);  // chunks of a tenth of a second
  ADC_SetCallback(kLosslessBoard, kSeq, polling ? VEYRA_CALLBACK_NONE : VEYRA_CALLBACK_RAW,
                  polling ? nullptr : reinterpret_cast<void*>(&CheckCounting));
  ADC_AcquireStream(kLosslessBoard, kSeq);
  std::vector<uint32_t> buffer(1 << 16);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (polling) {
      uint32_t n = 0;
      if (ADC_GetDataRaw(kLosslessBoard, kSeq, uint32_t(buffer.size()), &n, buffer.data()) == 0)
        CheckCounting(kLosslessBoard, kSeq, n, buffer.data());
    }
    std::this_thread::yield();
  }
  ADC_AcquireEnd(kLosslessBoard, kSeq);
  const bool lossless = LosslessBoard().Overflows(kSeq) == 0 && gaps == 0 && delivered > 0;
  if (!lossless)
    std::printf("  %u samples/s %s: %llu delivered, %llu lost in the FIFO, %llu gaps\n",
                LosslessBoard().Config().clockRate / divisor, polling ? "polling" : "to a callback", (unsigned long long)delivered.load(),
                (unsigned long long)LosslessBoard().Overflows(kSeq), (unsigned long long)gaps.load());
  LosslessBoard().SetCountingPattern(kSeq, false);
  LosslessBoard().SetRegister(boards::regRateDivisor, 4, 0);
  ADC_SetCallback(kLosslessBoard, kSeq, VEYRA_CALLBACK_NONE, nullptr);
  return lossless;
}

void ReportLosslessRates() {
  LosslessBoard().SetLogDepth(0);
  const uint32_t clock = LosslessBoard().Config().clockRate;
  for (bool polling : {false, true}) {
    uint32_t best = 0;
    for (uint32_t divisor : {1000u, 200u, 100u, 50u, 20u, 10u, 5u, 4u, 2u, 1u}) {
      if (!Lossless(divisor, polling, 0.25)) break;
      best = clock / divisor;
    }
    std::printf("highest lossless stream rate, %s: %u samples/s\n", polling ? "polling" : "raw callback", best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!LoadLibrary()) {
    std::printf("cannot load %s\n", VEYRA_LIBRARY_PATH);
    return 1;
  }
  // A run limited to some benchmarks (a profile, say) leaves out the rates.
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered = filtered || std::string(argv[i]).rfind("--benchmark_filter", 0) == 0;
  if (!filtered) ReportLosslessRates();
  // The per-chunk costs on a frozen clock: the board converts nothing and
  // interrupts only when the program raises it.
  winsim::clock::SetVirtual();
  return bench::RunWithRatios(argc, argv,
                              {{"EngineToCallback/1024/process_time/real_time", "BoardReads/1024/process_time/real_time"},
                               {"EngineToDataCalls/1024/process_time/real_time", "BoardReads/1024/process_time/real_time"},
                               {"EngineToCallback/8192/process_time/real_time", "BoardReads/8192/process_time/real_time"},
                               {"EngineToDataCalls/8192/process_time/real_time", "BoardReads/8192/process_time/real_time"}},
                              kRepetitions);
}
