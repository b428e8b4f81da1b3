// Buffered acquisitions through the exports: set-up, start, delivery to a
// callback or the data calls, and the end, with the threads that carry them.
// The faults of the engine have a suite of their own (AdcAcquireFaultTest).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/veyra/AcquireTestSupport.h"
#include "platform/devices/Clock.h"
#include "tests/support/TestThread.h"
#if !defined(_WIN32)
#  include <signal.h>
#  include <sys/mman.h>
#  include <unistd.h>

#  include "platform/posix/WinSim.h"
#endif

namespace {

using namespace acqtest;

class AdcAcquireTest : public AcquireTestBase {};

// ---- set-up --------------------------------------------------------------------------------

TEST_F(AdcAcquireTest, ConfigureAcquireChecksInOrder) {
  const uint32_t base = 10'000'000;
  struct Case {
    uint64_t board;
    uint32_t sequencer, type, chunk;
    TResultCode expected;
  } cases[] = {
      {2, 0, 1, 4, ERROR_INVALID_INDEX}, {0, 2, 3, 4, ERROR_INVALID_INDEX}, {0, 0, 3, 4, ERROR_INVALID_FLAGS},
      {0, 0, 1, 0, ERROR_INVALID_DATA},  {0, 0, 2, base + 1, ERROR_INVALID_DATA},
      {0, 0, 1, base, 0},                {0, 0, 0, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lib.ADC_ConfigureAcquire(c.board, c.sequencer, c.type, c.chunk), c.expected)
        << "board " << c.board << " sequencer " << c.sequencer << " type " << c.type << " chunk " << c.chunk;
  EXPECT_EQ(RequestsOnAllBoards(), 0u);
}

TEST_F(AdcAcquireTest, SetCallbackChecksTheType) {
  EXPECT_EQ(lib.ADC_SetCallback(0, 2, RawCode, (void*)&RawCallback), ERROR_INVALID_INDEX);
  EXPECT_EQ(lib.ADC_SetCallback(0, 0, 0, (void*)&RawCallback), ERROR_INVALID_HOOK_FILTER);
  for (uint32_t code : {RawCode, CountsCode, VoltsCode, 0xFFFFFFFFu})
    EXPECT_EQ(lib.ADC_SetCallback(0, 0, code, (void*)&RawCallback), 0u) << std::hex << code;
  // The counts code without a procedure stores no callback: the run's data
  // wait for the data calls.
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, CountsCode, nullptr), 0u);
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  EXPECT_EQ(lib.ADC_PollData(0, 0), ERROR_HANDLE_EOF);
}

TEST_F(AdcAcquireTest, SettingsAreRefusedWhileAcquiringAndKept) {
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, RawCode, (void*)&RawCallback), 0u);
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  EXPECT_EQ(lib.ADC_AcquireStream(0, 0), ERROR_BUSY);
  EXPECT_EQ(lib.ADC_AcquireBlock(0, 0, 5), ERROR_BUSY);
  EXPECT_EQ(lib.ADC_SetCallback(0, 0, 0xFFFFFFFF, nullptr), ERROR_BUSY);
  EXPECT_EQ(lib.ADC_ConfigureAcquire(0, 0, 1, 64), ERROR_BUSY);
  // Argument errors come before the busy test.
  EXPECT_EQ(lib.ADC_SetCallback(0, 0, 0, nullptr), ERROR_INVALID_HOOK_FILTER);
  EXPECT_EQ(lib.ADC_ConfigureAcquire(0, 0, 3, 0), ERROR_INVALID_FLAGS);
  // The other sequencer is free.
  EXPECT_EQ(lib.ADC_ConfigureAcquire(0, 1, 1, 64), 0u);
  // The callback in use is unchanged: the data calls are refused.
  EXPECT_EQ(lib.ADC_PollData(0, 0), ERROR_INVALID_FILTER_PROC);
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  EXPECT_EQ(lib.ADC_AcquireEnd(0, 0), ERROR_NOT_READY);
  // The stored callback persists across runs.
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  EXPECT_EQ(lib.ADC_PollData(0, 0), ERROR_INVALID_FILTER_PROC);
}

TEST_F(AdcAcquireTest, StartChecks) {
  EXPECT_EQ(lib.ADC_AcquireBlock(7, 0, 0), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(lib.ADC_AcquireBlock(7, 0, 1), ERROR_INVALID_INDEX);
  EXPECT_EQ(lib.ADC_AcquireStream(0, 2), ERROR_INVALID_INDEX);
  EXPECT_EQ(lib.ADC_AcquireEnd(0, 2), ERROR_INVALID_INDEX);
  EXPECT_EQ(lib.ADC_AcquireEnd(0, 1), ERROR_NOT_READY);
  EXPECT_EQ(RequestsOnAllBoards(), 0u);
}

// ---- chunk sizes ---------------------------------------------------------------------------

// The chunk size shows in the first block read: with more samples waiting
// than a chunk holds, the acquire thread reads one chunk's room. The clock
// stands still, so the divisors set here start no conversions: the FIFO
// holds exactly what the test put there. One process a case: each starts
// and ends a stream, whose threads are slow to come and go under Wine.
struct ChunkCase {
  const char* name;
  uint32_t type, chunk, divisor, transferSize, expectedBytes;
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkSizeTest : public AcquireTestBase, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkSizeTest, ChunkSizeByChunkingType) {
  const ChunkCase& c = GetParam();
  winsim::clock::SetVirtual();
  Board(0).SetRegister(RateDivisor(0), 4, c.divisor);
  Board(0).SetRegister(0x20, 4, c.transferSize);
  Board(0).PushFifo(0, Counting(0, 3000));
  ASSERT_EQ(lib.ADC_ConfigureAcquire(0, 0, c.type, c.type == 0 ? 1 : c.chunk), 0u);
  ClearLogs();
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  AwaitSim([&] {
    for (const Sent& s : SentTo(Board(0)))
      if (s.code == ReadBlock) return true;
    return false;
  });
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  for (const Sent& s : SentTo(Board(0))) {
    if (s.code != ReadBlock) continue;
    EXPECT_EQ(s.count, std::min<uint32_t>(c.expectedBytes / 4, 3000));
    break;
  }
  ASSERT_EQ(lib.PIO_Out32(0, FIFOData(0), 0), 0u);  // empties the FIFO
}

const ChunkCase ChunkCases[] = {
    {"AutomaticOf39Granules", 0, 0, 100, 256, 9984},      // q = 39.0625 granules
    {"AutomaticRoundedToNone", 0, 0, 100000, 256, 256},   // q rounds to 0: one granule
    {"AutomaticHalfToEven", 0, 0, 1000, 400, 800},        // q = 2.5 rounds to even
    {"AutomaticWithoutRate", 0, 0, 0, 256, 256},          // no rate: one granule
    {"AutomaticWithoutGranule", 0, 0, 100, 0, 2048},      // no granule
    {"FromTheRateWithoutRate", 2, 50, 0, 256, 2048},      // no rate
    {"FromTheRate", 2, 50, 100, 256, 2000},               // 100 kHz in 50 chunks a second
    {"Fixed", 1, 4096, 100, 256, 4096},
};
INSTANTIATE_TEST_SUITE_P(Chunking, ChunkSizeTest, ::testing::ValuesIn(ChunkCases),
                         [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// ---- deliveries -------------------------------------------------------------------------------

TEST_F(AdcAcquireTest, StreamToRawCallbackCutsChunksAndDeliversThePartOneAtTheEnd) {
  ChunkSamples(0, 0, 256);
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, RawCode, (void*)&RawCallback), 0u);
  Board(0).PushFifo(0, Counting(0, 300));
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  AwaitSim([&] { return received.Samples() == 256 && Drained(0, 0); });
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  AwaitSim([&] { return received.Samples() == 300; });
  EXPECT_EQ(received.RawSizes(), (std::vector<size_t>{256, 44}));
  EXPECT_EQ(received.AllRaw(), Counting(0, 300));
  AwaitEngineGone();
}

TEST_F(AdcAcquireTest, BlockOfOneHundredArrivesAsSixtyAndForty) {
  ChunkSamples(0, 0, 256);
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, RawCode, (void*)&RawCallback), 0u);
  Board(0).PushFifo(0, Counting(0, 60));
  ASSERT_EQ(lib.ADC_AcquireBlock(0, 0, 100), 0u);
  Pump(0, [&] { return Board(0).Fifo(0).empty(); });
  Board(0).PushFifo(0, Counting(60, 60));
  Pump(0, [&] { return received.Samples() == 100; });
  EXPECT_EQ(received.RawSizes(), (std::vector<size_t>{100}));
  EXPECT_EQ(received.AllRaw(), Counting(0, 100));
  // Nothing more is taken: 20 words stay in the FIFO, the run bit stays set.
  EXPECT_EQ(Board(0).Fifo(0).size(), 20u);
  EXPECT_EQ(Board(0).Register(SequencerControl(0), 2) & 0x21, 0x21u);
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  EXPECT_EQ(Board(0).Register(SequencerControl(0), 2) & 0x21, 0x20u);
  EXPECT_EQ(Board(0).Register(0x01, 1), 0u);
}

TEST_F(AdcAcquireTest, CountsAndVoltsCallbacksSplitEachWord) {
  for (uint32_t code : {CountsCode, VoltsCode}) {
    received.Reset();
    ASSERT_EQ(lib.ADC_SetCallback(0, 1, code, code == CountsCode ? (void*)&CountsCallback : (void*)&VoltsCallback),
              0u);
    Board(0).PushFifo(1, {0x00258001, 0x0003FF38});
    ASSERT_EQ(lib.ADC_AcquireStream(0, 1), 0u);
    Pump(0, [&] { return Drained(0, 1); });
    ASSERT_EQ(lib.ADC_AcquireEnd(0, 1), 0u);
    AwaitSim([&] { return received.Samples() == 2; });
    std::lock_guard<winsim::Mutex> g(received.lock);
    EXPECT_EQ(received.boardAndSequencer[0], (std::pair<uint64_t, uint32_t>{0, 1}));
    EXPECT_EQ(received.counts[1][0], (std::vector<uint16_t>{0x8001, 0xFF38}));
    EXPECT_EQ(received.counts[2][0], (std::vector<uint16_t>{0, 0}));
    if (code == CountsCode) {
      EXPECT_EQ(received.counts[0][0], (std::vector<uint16_t>{0x0025, 0x0003}));
    } else {
      EXPECT_EQ(received.volts[0], (std::vector<double>{-0.63998046875, -0.015625}));
    }
  }
}

TEST_F(AdcAcquireTest, DataCallsTakeSamplesInOrderAcrossChunks) {
  ChunkSamples(0, 0, 100);
  Board(0).PushFifo(0, Counting(0, 300));
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  Pump(0, [&] { return Drained(0, 0); });
  // Three full chunks wait.
  EXPECT_EQ(lib.ADC_PollData(0, 0), 0u);
  EXPECT_EQ(GetRaw(0, 0, 30), Counting(0, 30));     // part of the head chunk
  EXPECT_EQ(GetRaw(0, 0, 150), Counting(30, 150));  // its rest and half the next
  // Counts and volts of what follows.
  std::vector<uint16_t> data(4), status(4), timestamp(4, 0xAAAA);
  uint32_t got = 0;
  ASSERT_EQ(lib.ADC_GetDataCounts(0, 0, 4, &got, data.data(), status.data(), timestamp.data()), 0u);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(status, (std::vector<uint16_t>{180, 181, 182, 183}));
  EXPECT_EQ(data, (std::vector<uint16_t>{1, 1, 1, 1}));
  EXPECT_EQ(timestamp, (std::vector<uint16_t>{0, 0, 0, 0}));
  // More than is waiting: what there is, the rest of the arrays cleared.
  std::vector<double> volts(200, 5.0);
  ASSERT_EQ(lib.ADC_GetDataV(0, 0, 200, &got, volts.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(got, 116u);
  EXPECT_EQ(volts[0], 184 * 10.24 / 32768);
  EXPECT_EQ(volts[116], 0.0);
  EXPECT_EQ(lib.ADC_PollData(0, 0), ERROR_HANDLE_EOF);
  EXPECT_EQ(GetRaw(0, 0, 10, ERROR_HANDLE_EOF), std::vector<uint32_t>{});
}

TEST_F(AdcAcquireTest, ClearDataDiscardsWhatWaits) {
  ChunkSamples(0, 0, 50);
  EXPECT_EQ(lib.ADC_ClearData(0, 0), ERROR_NOT_READY);
  Board(0).PushFifo(0, Counting(0, 100));
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  Pump(0, [&] { return Drained(0, 0); });
  EXPECT_EQ(lib.ADC_PollData(0, 0), 0u);
  EXPECT_EQ(lib.ADC_ClearData(0, 0), 0u);
  EXPECT_EQ(lib.ADC_PollData(0, 0), ERROR_HANDLE_EOF);
  EXPECT_EQ(lib.ADC_ClearData(0, 0), ERROR_HANDLE_EOF);
  Board(0).PushFifo(0, Counting(100, 50));
  Pump(0, [&] { return Drained(0, 0); });
  EXPECT_EQ(GetRaw(0, 0, 50), Counting(100, 50));
}

TEST_F(AdcAcquireTest, DataCallsEdgeCases) {
  uint32_t got = 77;
  // DataCt 0: nothing written, nothing looked at.
  EXPECT_EQ(lib.ADC_GetDataRaw(0, 0, 0, &got, nullptr), 0u);
  EXPECT_EQ(got, 77u);
  std::vector<uint32_t> words(4, 0xFFFFFFFF);
  EXPECT_EQ(lib.ADC_GetDataRaw(0, 0, 4, &got, words.data()), ERROR_NOT_READY);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(words, std::vector<uint32_t>(4, 0));
  EXPECT_EQ(lib.ADC_GetDataRaw(0, 0, 4, nullptr, words.data()), ERROR_INVALID_ADDRESS);
  PageEdge edge;
  EXPECT_EQ(lib.ADC_GetDataRaw(0, 0, 5, &got, edge.EndingAtEdge<uint32_t>(4)), ERROR_INVALID_ADDRESS);
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, RawCode, (void*)&RawCallback), 0u);
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  got = 9;
  EXPECT_EQ(lib.ADC_GetDataRaw(0, 0, 4, &got, words.data()), ERROR_INVALID_FILTER_PROC);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(lib.ADC_ClearData(0, 0), ERROR_INVALID_FILTER_PROC);
}

// ---- ends -----------------------------------------------------------------------------------

TEST_F(AdcAcquireTest, TwoSequencersShareOneInterruptThread) {
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  AwaitSim([&] { return Board(0).PendingIrqWaits() == 1; });
  ASSERT_EQ(lib.ADC_AcquireStream(0, 1), 0u);
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  // Still one wait: the interrupt thread stays for sequencer 1.
  EXPECT_EQ(Board(0).PendingIrqWaits(), 1u);
  Board(0).PushFifo(1, Counting(0, 8));
  Pump(0, [&] { return Board(0).Fifo(1).empty(); });
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 1), 0u);
  EXPECT_EQ(Board(0).PendingIrqWaits(), 0u);
}

TEST_F(AdcAcquireTest, FailedInterruptWaitEndsBothRunsWithItsCode) {
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  ASSERT_EQ(lib.ADC_AcquireStream(0, 1), 0u);
  AwaitSim([&] { return Board(0).PendingIrqWaits() == 1; });
  Board(0).EndIrqWaits(false, ERROR_GEN_FAILURE);
  // Both runs stop by themselves: their enable bits and run bits clear.
  AwaitSim([&] {
    return Board(0).Register(0x01, 1) == 0 && (Board(0).Register(SequencerControl(0), 2) & 1) == 0 &&
           (Board(0).Register(SequencerControl(1), 2) & 1) == 0;
  });
  // Still acquiring until the end.
  EXPECT_EQ(lib.ADC_AcquireStream(0, 0), ERROR_BUSY);
  EXPECT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  EXPECT_EQ(lib.ADC_AcquireEnd(0, 1), 0u);
}

TEST_F(AdcAcquireTest, EndFromInsideTheCallbackStillDeliversWhatWasQueued) {
  ChunkSamples(0, 0, 10);
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, RawCode, (void*)&RawCallback), 0u);
  std::atomic<TResultCode> endResult{0xFFFF};
  received.onCall = [&] {
    if (received.Samples() == 10) endResult = lib.ADC_AcquireEnd(0, 0);
  };
  Board(0).PushFifo(0, Counting(0, 50));
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  AwaitSim([&] { return endResult.load() != 0xFFFF; });
  EXPECT_EQ(endResult.load(), 0u);
  AwaitEngineGone();
  // Whatever the acquire thread had queued before its end was delivered, in
  // order, and nothing after a gap.
  const std::vector<uint32_t> all = received.AllRaw();
  ASSERT_GE(all.size(), 10u);
  EXPECT_EQ(all, Counting(0, all.size()));
}

// ---- ends racing the engine -------------------------------------------------------------

TEST_F(AdcAcquireTest, BothSequencersEndedAtOnceFromTwoThreads) {
  ASSERT_EQ(lib.ADC_SetCallback(0, 1, RawCode, (void*)&RawCallback), 0u);
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
    ASSERT_EQ(lib.ADC_AcquireStream(0, 1), 0u);
    Board(0).PushFifo(0, Counting(0, 5));
    Board(0).PushFifo(1, Counting(0, 5));
    Board(0).RaiseInterrupt();
    std::atomic<TResultCode> end0{0xFFFF}, end1{0xFFFF};
    testsupport::Thread a([&] { end0 = lib.ADC_AcquireEnd(0, 0); });
    testsupport::Thread b([&] { end1 = lib.ADC_AcquireEnd(0, 1); });
    AwaitSim([&] { return end0 != 0xFFFF && end1 != 0xFFFF; });
    a.join();
    b.join();
    ASSERT_EQ(end0.load(), 0u);
    ASSERT_EQ(end1.load(), 0u);
    // The board's interrupt thread went with the last end.
    ASSERT_EQ(Board(0).PendingIrqWaits(), 0u);
    ASSERT_EQ(Board(0).Register(0x01, 1), 0u);
    ASSERT_EQ(lib.PIO_Out32(0, FIFOData(0), 0), 0u);
    ASSERT_EQ(lib.PIO_Out32(0, FIFOData(1), 0), 0u);
  }
}

// The interrupt thread may be on its way into its next wait when the last
// end aborts the waits of the board: that wait begins after the abort, and
// the board need never interrupt again. The end must still return.
TEST_F(AdcAcquireTest, InterruptWaitBeginningJustAfterTheAbortIsEndedToo) {
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  AwaitSim([&] { return Board(0).PendingIrqWaits() == 1; });
  // The interrupt thread's next wait is held in the driver before it pends.
  Board(0).AddFault({.code = sim::IoctlWaitForIRQ, .nth = 1, .action = sim::Fault::Action::Hold});
  Board(0).RaiseInterrupt();
  Board(0).WaitForHeld(1);
  ClearLogs();
  std::atomic<TResultCode> end{0xFFFF};
  testsupport::Thread t([&] { end = lib.ADC_AcquireEnd(0, 0); });
  // Once the end has aborted (no wait was pending), the held wait goes on
  // and pends.
  AwaitSim([&] {
    for (const Sent& sent : SentTo(Board(0)))
      if (sent.code == sim::IoctlAbortIRQWait) return true;
    return false;
  });
  Board(0).ReleaseHeld();
  AwaitSim([&] { return end != 0xFFFF; });
  t.join();
  EXPECT_EQ(end.load(), 0u);
  EXPECT_EQ(Board(0).PendingIrqWaits(), 0u);
}

TEST_F(AdcAcquireTest, UnloadDuringTwoStreamsKeepsTheLibraryUntilTheyEnd) {
  ChunkSamples(0, 0, 8);
  ChunkSamples(0, 1, 8);
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, RawCode, (void*)&RawCallback), 0u);
  ASSERT_EQ(lib.ADC_SetCallback(0, 1, RawCode, (void*)&RawCallback), 0u);
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  ASSERT_EQ(lib.ADC_AcquireStream(0, 1), 0u);
  Board(0).PushFifo(0, Counting(0, 16));
  Board(0).PushFifo(1, Counting(0, 16));
  Pump(0, [&] { return received.Samples() >= 32; });
  // The client lets go of the library while both runs go on: their threads
  // hold it, so nothing is unloaded under them and the runs continue.
  lib.Unload();
  Board(0).PushFifo(0, Counting(16, 16));
  Pump(0, [&] { return received.Samples() >= 48; });
  // Loaded again, it is the same library with the same runs, which end.
  lib.Load();
  EXPECT_EQ(lib.ADC_AcquireStream(0, 0), ERROR_BUSY);
  EXPECT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  EXPECT_EQ(lib.ADC_AcquireEnd(0, 1), 0u);
  AwaitEngineGone();
  std::vector<uint32_t> seq0;
  {
    std::lock_guard<winsim::Mutex> g(received.lock);
    for (size_t i = 0; i < received.raw.size(); ++i)
      if (received.boardAndSequencer[i].second == 0)
        seq0.insert(seq0.end(), received.raw[i].begin(), received.raw[i].end());
  }
  EXPECT_EQ(seq0, Counting(0, 32));
}

// ---- the counting pattern, clocked ----------------------------------------------------------

// The board converts on its own clock (virtual here: each step of the test
// is a millisecond) with a counting input, and every delivery form must
// bring every sample once, in order, across chunks and calls.
TEST_F(AdcAcquireTest, CountingPatternArrivesWholeThroughEveryDeliveryForm) {
  struct Form {
    const char* name;
    uint32_t code;
    void* procedure;
  } forms[] = {{"raw", RawCode, (void*)&RawCallback},
               {"counts", CountsCode, (void*)&CountsCallback},
               {"volts", VoltsCode, (void*)&VoltsCallback},
               {"polling", 0xFFFFFFFF, nullptr}};
  winsim::clock::SetVirtual();
#if !defined(_WIN32)
  const size_t blocksBefore = winsim::LocalAllocCount();
#endif
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    received.Reset();
    ASSERT_EQ(lib.PIO_Out32(0, FIFOData(0), 0), 0u);  // the last run's rest
    Board(0).SetCountingPattern(0, true);
    Board(0).SetRegister(RateDivisor(0), 4, 1000);  // 10 kHz: 10 samples a step
    ChunkSamples(0, 0, 96);
    ASSERT_EQ(lib.ADC_SetCallback(0, 0, form.code, form.procedure), 0u);
    ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
    constexpr size_t kWanted = 960;  // ten chunks
    std::vector<uint16_t> counts;
    std::vector<uint32_t> polled(kWanted);
    size_t got = 0;
    AwaitSim([&] {
      // Time moves on only while the engine keeps up, so the FIFO can
      // never overflow however slowly its threads are scheduled; until
      // then the interrupt is raised as the board would repeat it.
      if (Board(0).Fifo(0).size() < 100)
        winsim::clock::AdvanceMicroseconds(1000);
      else if (Board(0).PendingIrqWaits() > 0)
        Board(0).RaiseInterrupt();
      if (form.procedure == nullptr) {
        uint32_t n = 0;
        lib.ADC_GetDataRaw(0, 0, uint32_t(kWanted - got), &n, polled.data() + got);
        got += n;
        return got == kWanted;
      }
      return received.Samples() >= kWanted;
    });
    ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
    AwaitEngineGone();
    {
      std::lock_guard<winsim::Mutex> g(received.lock);
      if (form.procedure == nullptr)
        for (uint32_t w : polled) counts.push_back(uint16_t(w));
      for (const auto& words : received.raw)
        for (uint32_t w : words) counts.push_back(uint16_t(w));
      for (const auto& status : received.counts[1]) counts.insert(counts.end(), status.begin(), status.end());
    }
    ASSERT_GE(counts.size(), kWanted);
    for (size_t i = 0; i < counts.size(); ++i) ASSERT_EQ(counts[i], uint16_t(i)) << "sample " << i;
    EXPECT_EQ(Board(0).Overflows(0), 0u);
    Board(0).SetCountingPattern(0, false);
  }
#if !defined(_WIN32)
  EXPECT_EQ(winsim::LocalAllocCount(), blocksBefore) << "chunks left behind";
  EXPECT_EQ(winsim::LiveThreadCount(), 0u);
#endif
}

// A client's procedure that writes through a null pointer on every call.
// Kept from the sanitizers' checks, which would stop the process before the
// processor faults.
std::atomic<int> faultingCalls{0};
std::atomic<int> faultingCallsPastTheFault{0};
int* volatile nowhere = nullptr;
[[gnu::no_sanitize_undefined]] void VEYRA_VBCALL FaultingRawCallback(uint64_t, uint32_t, uint32_t, uint32_t*) {
  ++faultingCalls;
  *nowhere = 1;
  ++faultingCallsPastTheFault;
}

// Each call is cut short where it faults; the chunk goes back and the next
// one is delivered as usual. Unloaded, the library leaves no handler of its
// own behind, whose code would be gone when the next fault of the process
// came.
TEST_F(AdcAcquireTest, CallbackThatFaultsIsCutShortAndTheDeliveriesGoOn) {
  faultingCalls = 0;
  faultingCallsPastTheFault = 0;
#if !defined(_WIN32)
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &before), 0);
#endif
  ChunkSamples(0, 0, 8);
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, RawCode, (void*)&FaultingRawCallback), 0u);
  Board(0).PushFifo(0, Counting(0, 8));
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  Pump(0, [&] { return faultingCalls == 1 && Drained(0, 0); });
  Board(0).PushFifo(0, Counting(8, 8));
  Pump(0, [&] { return faultingCalls == 2 && Drained(0, 0); });
  EXPECT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  AwaitEngineGone();
  EXPECT_EQ(faultingCalls, 2);
  EXPECT_EQ(faultingCallsPastTheFault, 0);
#if !defined(_WIN32)
  // On Windows the loaded-again library would leave two handles of the
  // loader's open, which the fixture's handle check counts against it.
  lib.Unload();
  AwaitLibraryGone();
  struct sigaction after;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &after), 0);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  lib.Load();
#endif
}

#if !defined(_WIN32)
// The stand-in's sync points hold a thread between two of its locked steps.

// The end comes while the acquire thread has found the FIFO empty and is
// about to wait for an interrupt: the end's wake-up has already passed when
// it begins to wait, and no interrupt comes. It must wake all the same.
TEST_F(AdcAcquireTest, EndWhileTheAcquireThreadIsAboutToWait) {
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  AwaitSim([&] { return Drained(0, 0); });
  // The next look at FIFOCount is held in the driver.
  Board(0).AddFault({.code = Read, .offset = FIFOCount(0), .nth = 1, .action = sim::Fault::Action::Hold});
  Pump(0, [&] { return Board(0).HeldCount() == 1; });
  std::atomic<DWORD> enderId{0};
  std::atomic<bool> go{false};
  std::atomic<TResultCode> end{0xFFFF};
  testsupport::Thread t([&] {
    enderId = GetCurrentThreadId();
    while (!go) std::this_thread::yield();
    end = lib.ADC_AcquireEnd(0, 0);
  });
  AwaitSim([&] { return enderId != 0; });
  // Its second return to normal priority follows the wake-up under the
  // board lock, before it waits for the acquire thread.
  winsim::HoldAtPriorityChange(enderId, THREAD_PRIORITY_NORMAL, 2);
  go = true;
  winsim::AwaitPriorityHold();
  Board(0).ReleaseHeld();  // the acquire thread reads 0 and goes to wait
  winsim::ReleasePriorityHold();
  AwaitSim([&] { return end != 0xFFFF; });
  t.join();
  EXPECT_EQ(end.load(), 0u);
}

// A data call holds a chunk between its pop and its put-back when the
// acquisition ends and a new one starts with larger chunks: the chunk goes
// back to neither, and the new run delivers only its own samples.
TEST_F(AdcAcquireTest, RestartWhileADataCallHoldsAChunk) {
  for (uint32_t taken : {4u, 8u}) {  // part of the chunk, then all of it
    SCOPED_TRACE(::testing::Message() << "taking " << taken << " of 8");
    ChunkSamples(0, 0, 8);
    Board(0).PushFifo(0, Counting(0, 8));
    ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
    Pump(0, [&] { return Drained(0, 0); });
    std::atomic<DWORD> callerId{0};
    std::atomic<bool> go{false};
    std::atomic<TResultCode> result{0xFFFF};
    std::vector<uint32_t> first(taken);
    uint32_t got = 0;
    testsupport::Thread caller([&] {
      callerId = GetCurrentThreadId();
      while (!go) std::this_thread::yield();
      result = lib.ADC_GetDataRaw(0, 0, taken, &got, first.data());
    });
    AwaitSim([&] { return callerId != 0; });
    // Held as it goes to put the chunk back (its second locked step).
    winsim::HoldAtPriorityChange(callerId, THREAD_PRIORITY_TIME_CRITICAL, 2);
    go = true;
    winsim::AwaitPriorityHold();
    ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
    ChunkSamples(0, 0, 64);
    ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
    winsim::ReleasePriorityHold();
    AwaitSim([&] { return result != 0xFFFF; });
    caller.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(std::vector<uint32_t>(first.begin(), first.begin() + got), Counting(0, taken));
    Board(0).PushFifo(0, Counting(1000, 64));
    Pump(0, [&] { return Drained(0, 0); });
    EXPECT_EQ(GetRaw(0, 0, 200), Counting(1000, 64));
    ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  }
}

// The caller's array faults while the samples of a chunk are copied into it
// (it was writable when the call cleared it): the call reports 1359, and the
// chunk it held goes back rather than being lost.
TEST_F(AdcAcquireTest, FaultWhileCopyingKeepsNoChunk) {
  const size_t blocksBefore = winsim::LocalAllocCount();
  ChunkSamples(0, 0, 8);
  Board(0).PushFifo(0, Counting(0, 8));
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  Pump(0, [&] { return Drained(0, 0); });
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* array = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(array, MAP_FAILED);
  std::atomic<DWORD> callerId{0};
  std::atomic<bool> go{false};
  std::atomic<TResultCode> result{0xFFFF};
  uint32_t got = 0;
  testsupport::Thread caller([&] {
    callerId = GetCurrentThreadId();
    while (!go) std::this_thread::yield();
    result = lib.ADC_GetDataRaw(0, 0, 8, &got, static_cast<uint32_t*>(array));
  });
  AwaitSim([&] { return callerId != 0; });
  // Held between its pop and its copy.
  winsim::HoldAtPriorityChange(callerId, THREAD_PRIORITY_NORMAL, 1);
  go = true;
  winsim::AwaitPriorityHold();
  ASSERT_EQ(mprotect(array, page, PROT_READ), 0);
  winsim::ReleasePriorityHold();
  AwaitSim([&] { return result != 0xFFFF; });
  caller.join();
  EXPECT_EQ(result.load(), ERROR_INTERNAL_ERROR);
  munmap(array, page);
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  AwaitEngineGone();
  EXPECT_EQ(winsim::LocalAllocCount(), blocksBefore);
}
#endif

}  // namespace
