// The log writer's two costs, each against a reference measured in the same
// run:
//
// (a) CSV: formatting one 3,840-byte buffer (960 words, whole scans of both
//     sequencers' eight channels) against a bare std::to_chars loop over the
//     same 960 counts, the least any decimal output of them can cost.
// (b) Raw: 3,840-byte buffers handed to a writer thread through its queue
//     and appended to its log file, against plain writes of the same blocks
//     to a file: of one block that stays in the cache, and of the reads'
//     buffers themselves, which a run's blocks are. Each iteration is one
//     run of 256 buffers (the depth at which the form halts a run, about
//     1 MB) or of 2,560 (about 10 MB). The new empty file, the writer's
//     thread (running, and waiting for a buffer) and the buffers (allocated
//     and filled as the reader's DMA reads deliver them) are made outside
//     the time; from the first block to the closed file is inside it, so
//     the writer's drain and end are timed, and so is the freeing of the
//     buffers that the writer keeps no spare of.
#include <atomic>
#include <charconv>
#include <cstring>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "bench/FormStandIn.h"
#include "bench/Ratio.h"
#include "bench/WorkDirectory.h"
#include "logger/LogFiles.h"
#include "logger/LogThread.h"
#include "platform/rtl/FileStream.h"
#include "platform/win32.h"

namespace {

constexpr size_t kBufferBytes = 3840;
constexpr size_t kWords = kBufferBytes / 4;

// Whole scans: tags 0,0,1,1,...,7,7, range index 1, counts spread over the
// signed 16-bit range as a busy input gives them.
std::vector<uint8_t> ScanBuffer(std::vector<int16_t>& Counts) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> count(-32768, 32767);
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < kWords; ++k) {
    const int16_t c = static_cast<int16_t>(count(random));
    Counts.push_back(c);
    const uint32_t word = static_cast<uint32_t>(k % 16 / 2) << 20 | 1u << 16 | static_cast<uint16_t>(c);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

std::vector<int16_t> counts;
const std::vector<uint8_t> scans = ScanBuffer(counts);

void BM_CsvFormat(benchmark::State& state) {
  logger::TLogFormatter csv(logger::TLogFormat::AllChannelsCsv);
  std::string out;
  for (auto _ : state) {
    out.clear();
    csv.Format(scans.data(), scans.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBufferBytes));
}
BENCHMARK(BM_CsvFormat);

void BM_ToCharsCounts(benchmark::State& state) {
  char text[kWords * 7];
  for (auto _ : state) {
    char* p = text;
    for (int16_t c : counts) p = std::to_chars(p, text + sizeof text, c).ptr;
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBufferBytes));
}
BENCHMARK(BM_ToCharsCounts);

// Stands for the form: counts the depth reports.
class Discard : public bench::FormStandIn {
 public:
  // Waits (outside the time) until Count depth reports have come since the
  // last call. A lock here would add to the time the reports take.
  void AwaitDepths(int Count) {
    while (depths_.load(std::memory_order_relaxed) < Count) std::this_thread::yield();
    depths_.store(0, std::memory_order_relaxed);
  }

 protected:
  void Depth(intptr_t) override { depths_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int> depths_{0};
};

logger::TLocalTime FixedTime() { return {2024, 1, 31, 23, 59, 59}; }

// The reads' buffers, filled as the board would fill them.
void FillBuffers(std::vector<logger::TDmaBuffer>& Filled) {
  for (logger::TDmaBuffer& buffer : Filled) {
    buffer = {LocalAlloc(LMEM_FIXED, kBufferBytes), kBufferBytes};
    std::memcpy(buffer.Data, scans.data(), kBufferBytes);
  }
}

// Each takes a new empty file and the buffers as given before the clock
// runs: what is timed is the blocks' way into the file, through the queue
// and the writer thread (which has drained and ended when the time stops),
// or by plain writes of the same blocks.
void BM_RawThroughWriter(benchmark::State& state) {
  Discard wnd;
  const int64_t buffers = state.range(0);
  std::vector<logger::TDmaBuffer> filled(buffers);
  for (auto _ : state) {
    // The reads' buffers and a writer waiting for them.
    state.PauseTiming();
    FillBuffers(filled);
    logger::TLogThread writer(logger::TLogFormat::Raw, &wnd);
    writer.SetClock(FixedTime);
    if (writer.OpenLog("bench") != 0) {
      state.SkipWithError("OpenLog failed");
      break;
    }
    // Running and waiting for a buffer: an empty one, which writes
    // nothing, has gone through (its queuing and taking reported).
    writer.Start();
    writer.Enqueue({LocalAlloc(LMEM_FIXED, kBufferBytes), 0});
    wnd.AwaitDepths(2);
    state.ResumeTiming();
    for (const logger::TDmaBuffer& buffer : filled) writer.Enqueue(buffer);
    writer.Finish();
  }
  state.SetBytesProcessed(state.iterations() * buffers * static_cast<int64_t>(kBufferBytes));
}
// Runs of 1 MB and of 10 MB: a plain write slows as the file grows.
BENCHMARK(BM_RawThroughWriter)->Arg(256)->Arg(2560)->UseRealTime();

// Plain writes of one block that stays in the cache: what the blocks cost
// at the least.
void BM_PlainWrite(benchmark::State& state) {
  const std::string name = logger::LogFileName(FixedTime(), "bench", logger::TLogFormat::Raw);
  for (auto _ : state) {
    state.PauseTiming();
    rtl::TFileStream stream;
    if (rtl::TFileStream::CreateEmpty(name) != 0 || stream.OpenForWriting(name) != 0) {
      state.SkipWithError("cannot open the file");
      break;
    }
    state.ResumeTiming();
    for (int64_t i = 0; i < state.range(0); ++i) stream.Write(scans.data(), kBufferBytes);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(kBufferBytes));
}
BENCHMARK(BM_PlainWrite)->Arg(256)->Arg(2560)->UseRealTime();

// Plain writes of the reads' buffers themselves, each from where it lies.
void BM_PlainWriteOfBuffers(benchmark::State& state) {
  const std::string name = logger::LogFileName(FixedTime(), "bench", logger::TLogFormat::Raw);
  std::vector<logger::TDmaBuffer> filled(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    FillBuffers(filled);
    rtl::TFileStream stream;
    if (rtl::TFileStream::CreateEmpty(name) != 0 || stream.OpenForWriting(name) != 0) {
      state.SkipWithError("cannot open the file");
      break;
    }
    state.ResumeTiming();
    for (const logger::TDmaBuffer& buffer : filled) stream.Write(buffer.Data, buffer.Bytes);
    state.PauseTiming();
    for (const logger::TDmaBuffer& buffer : filled) LocalFree(buffer.Data);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(kBufferBytes));
}
BENCHMARK(BM_PlainWriteOfBuffers)->Arg(256)->Arg(2560)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkDirectory files("logger-bench-");
  return bench::RunWithRatios(argc, argv,
                              {{"BM_CsvFormat", "BM_ToCharsCounts"},
                               {"BM_PlainWrite/256/real_time", "BM_RawThroughWriter/256/real_time"},
                               {"BM_PlainWrite/2560/real_time", "BM_RawThroughWriter/2560/real_time"},
                               {"BM_PlainWriteOfBuffers/256/real_time", "BM_RawThroughWriter/256/real_time"},
                               {"BM_PlainWriteOfBuffers/2560/real_time", "BM_RawThroughWriter/2560/real_time"}});
}
