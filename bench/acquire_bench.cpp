// The cost of the acquisition engine, on the default boards (board 0, the
// 16-bit map).
//
// (a) Time per delivered chunk, to a raw callback and through the data
//     calls, against the board reads of the same words made directly in the
//     same run (a FIFOCount read and one block read per chunk): what the
//     engine's threads, pools and hand-overs add to the reads it must make.
//     The FIFO is filled by the program, so both sides read the same words.
// (b) Allocations per chunk once the run is warm, from the stand-in's count
//     of LocalAlloc calls: chunks are recycled, not allocated.
// (c) The highest stream rate the real-time simulator's clocked acquisition
//     sustains without losing a sample (FIFO overflow or a gap in the
//     counting pattern), to a raw callback and by polling, in samples per
//     second. Rates are tried in steps; each for a fixed wall time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Ratio.h"
#include "posix/WinSim.h"
#include "sim/AnalogBoard.h"
#include "veyra.h"

namespace {

constexpr uint64_t kBoard = 0;
constexpr uint32_t kSeq = 0;
constexpr uint32_t kChunkWords = 1024;
constexpr uint32_t kChunksPerRound = 4;  // a FIFO's worth: 4096 words
constexpr uint16_t kFIFOCount = 0x28;
constexpr uint16_t kFIFOData = 0x30;
constexpr uint16_t kRateDivisor = 0x10;

sim::AnalogBoard& Board() { return sim::AnalogBus::Board(kBoard); }

std::atomic<uint64_t> delivered{0};
void VEYRA_VBCALL CountSamples(uint64_t, uint32_t, uint32_t n, uint32_t*) { delivered += n; }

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

// Raises the interrupt while the interrupt thread waits, until `done`.
template <typename Done>
void Pump(Done done) {
  while (!done()) {
    if (Board().PendingIrqWaits() > 0) Board().RaiseInterrupt();
    std::this_thread::yield();
  }
}

void Quiet() {
  // The log would copy every word of every block read.
  Board().SetLogDepth(0);
}

// (a) The board reads the engine makes, made directly.
void BoardReads(benchmark::State& state) {
  Quiet();
  const std::vector<uint32_t> words = Words(kChunkWords * kChunksPerRound);
  std::vector<uint32_t> buffer(kChunkWords);
  for (auto _ : state) {
    Board().PushFifo(kSeq, words);
    for (uint32_t c = 0; c < kChunksPerRound; ++c) {
      benchmark::DoNotOptimize(PIO_In32(kBoard, kFIFOCount));
      PIO_INS32(kBoard, kFIFOData, kChunkWords, buffer.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunksPerRound);
}
BENCHMARK(BoardReads)->UseRealTime();

// (a) and (b): the same words through a running acquisition to a callback.
void EngineToCallback(benchmark::State& state) {
  Quiet();
  ADC_ConfigureAcquire(kBoard, kSeq, 1, kChunkWords * 4);
  ADC_SetCallback(kBoard, kSeq, VEYRA_CALLBACK_RAW, reinterpret_cast<void*>(&CountSamples));
  ADC_AcquireStream(kBoard, kSeq);
  const std::vector<uint32_t> words = Words(kChunkWords * kChunksPerRound);
  uint64_t target = delivered;
  auto round = [&] {
    Board().PushFifo(kSeq, words);
    target += words.size();
    Pump([&] { return delivered >= target; });
  };
  for (int i = 0; i < 16; ++i) round();  // warm: the pools hold what the run needs
  const size_t allocationsBefore = winsim::LocalAllocCalls();
  for (auto _ : state) round();
  const double chunks = double(state.iterations()) * kChunksPerRound;
  state.counters["allocations_per_chunk"] = double(winsim::LocalAllocCalls() - allocationsBefore) / chunks;
  state.SetItemsProcessed(int64_t(chunks));
  ADC_AcquireEnd(kBoard, kSeq);
  ADC_SetCallback(kBoard, kSeq, VEYRA_CALLBACK_NONE, nullptr);
}
BENCHMARK(EngineToCallback)->UseRealTime();

// (a) and (b): the same words through a running acquisition to the data calls.
void EngineToDataCalls(benchmark::State& state) {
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
  for (int i = 0; i < 16; ++i) round();
  const size_t allocationsBefore = winsim::LocalAllocCalls();
  for (auto _ : state) round();
  const double chunks = double(state.iterations()) * kChunksPerRound;
  state.counters["allocations_per_chunk"] = double(winsim::LocalAllocCalls() - allocationsBefore) / chunks;
  state.SetItemsProcessed(int64_t(chunks));
  ADC_AcquireEnd(kBoard, kSeq);
}
BENCHMARK(EngineToDataCalls)->UseRealTime();

// (c) One stream at ClockRate / divisor for `seconds` of wall time: lossless
// when the FIFO never overflowed and the counting pattern arrived whole.
bool Lossless(uint32_t divisor, bool polling, double seconds) {
  Board().SetRegister(kRateDivisor, 4, divisor);
  Board().SetCountingPattern(kSeq, true);
  PIO_Out32(kBoard, kFIFOData, 0);  // empty FIFO, overflow count 0
  delivered = 0;
  gaps = 0;
  expected = 0;
  ADC_ConfigureAcquire(kBoard, kSeq, 0, 0);  // chunks of a tenth of a second
  ADC_SetCallback(kBoard, kSeq, polling ? VEYRA_CALLBACK_NONE : VEYRA_CALLBACK_RAW,
                  polling ? nullptr : reinterpret_cast<void*>(&CheckCounting));
  ADC_AcquireStream(kBoard, kSeq);
  std::vector<uint32_t> buffer(1 << 16);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (polling) {
      uint32_t n = 0;
      if (ADC_GetDataRaw(kBoard, kSeq, uint32_t(buffer.size()), &n, buffer.data()) == 0)
        CheckCounting(kBoard, kSeq, n, buffer.data());
    }
    std::this_thread::yield();
  }
  ADC_AcquireEnd(kBoard, kSeq);
  const bool lossless = Board().Overflows(kSeq) == 0 && gaps == 0 && delivered > 0;
  if (!lossless)
    std::printf("  %u samples/s %s: %llu delivered, %llu lost in the FIFO, %llu gaps\n", Board().Config().clockRate / divisor,
                polling ? "polling" : "to a callback", (unsigned long long)delivered.load(),
                (unsigned long long)Board().Overflows(kSeq), (unsigned long long)gaps.load());
  Board().SetCountingPattern(kSeq, false);
  Board().SetRegister(kRateDivisor, 4, 0);
  ADC_SetCallback(kBoard, kSeq, VEYRA_CALLBACK_NONE, nullptr);
  return lossless;
}

void ReportLosslessRates() {
  Quiet();
  const uint32_t clock = Board().Config().clockRate;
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
  ReportLosslessRates();
  return bench::RunWithRatios(argc, argv,
                              {{"EngineToCallback", "BoardReads"}, {"EngineToDataCalls", "BoardReads"}});
}
