// The failure paths of buffered acquisitions: register reads that fail at
// the start, in the transfer and in the chunk sizing; a thread that has
// nothing left to do and must stay quiet; a chunk or a pool that cannot be
// made; the priorities the threads run at; and the data calls' refusals and
// conversions of odd words.
//
// Faults are armed on the simulated board; where the order of two engine
// threads matters, the test holds one of them inside the driver until the
// other has got where it must be.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/veyra/AcquireTestSupport.h"

namespace {

using namespace acqtest;

constexpr uint16_t SequencerEnable = 0x01;
constexpr uint16_t TransferSize(unsigned s) { return uint16_t(0x20 + 4 * s); }
// SequencerControl at power-up: clocked (bit 5), not running (bit 0).
constexpr uint32_t IdleControl = 0xFCEE;
constexpr DWORD ReadError = 1167;  // what the armed read faults fail with

inline Sent R8(uint16_t offset) { return {Read, offset, 1}; }
inline Sent W8(uint16_t offset, uint32_t value) { return {Write, offset, 1, value}; }
inline Sent Block(uint16_t offset, uint32_t count) { return {ReadBlock, offset, 4, 0, count}; }

sim::Fault FailRead(uint16_t offset, uint8_t width, unsigned nth = 0) {
  return {.code = Read,
          .offset = offset,
          .width = width,
          .nth = nth,
          .action = sim::Fault::Action::Fail,
          .error = ReadError};
}
sim::Fault Hold(DWORD code, uint16_t offset, unsigned nth) {
  return {.code = code, .offset = offset, .nth = nth, .action = sim::Fault::Action::Hold};
}

// The register requests in a board's log (interrupt waits and aborts left
// out), from the entry `from` on.
std::vector<Sent> RegisterRequests(const sim::AnalogBoard& board, size_t from = 0) {
  std::vector<Sent> sent = SentTo(board);
  std::vector<Sent> registers;
  for (size_t i = from; i < sent.size(); ++i)
    if (sent[i].code == Read || sent[i].code == Write || sent[i].code == ReadBlock) registers.push_back(sent[i]);
  return registers;
}

// Where in the log the last entry that satisfies `is` stands; the log's
// size when none does.
template <typename Predicate>
size_t LastWhere(const sim::AnalogBoard& board, Predicate is) {
  const std::vector<sim::RequestLogEntry> log = board.Log();
  for (size_t i = log.size(); i-- > 0;)
    if (is(log[i])) return i;
  return log.size();
}
// The last request with this code and offset that failed.
size_t LastFailed(const sim::AnalogBoard& board, DWORD code, uint16_t offset) {
  return LastWhere(board, [&](const sim::RequestLogEntry& e) {
    return e.code == code && e.offset == offset && !e.success && e.error != ERROR_IO_PENDING;
  });
}

// What an acquire thread of sequencer s sends to start its sequencer and to
// stop it again, on a board whose SequencerEnable holds `others` (the other
// sequencer's bit) and whose SequencerControl is at its power-up word.
std::vector<Sent> StartRequests(unsigned s, uint32_t others = 0) {
  return {R16(SequencerControl(s)), R8(SequencerEnable), W8(SequencerEnable, others | (1u << s)),
          W16(SequencerControl(s), IdleControl | 0x21)};
}
std::vector<Sent> StopRequests(unsigned s, uint32_t others = 0) {
  return {R8(SequencerEnable), W8(SequencerEnable, others), W16(SequencerControl(s), IdleControl)};
}

class AdcAcquireFaultTest : public AcquireTestBase {
 protected:
  void TearDown() override {
    callbacksMayReturn = true;  // a test that failed midway leaves no callback waiting
    AcquireTestBase::TearDown();
  }

  // The sequencer's run bit and its SequencerEnable bit are both clear, and
  // SequencerControl keeps bit 5.
  void ExpectStopped(uint64_t b, unsigned s) {
    EXPECT_EQ(Board(b).Register(SequencerControl(s), 2) & 0x21, 0x20u);
    EXPECT_EQ(Board(b).Register(SequencerEnable, 1) & (1u << s), 0u);
  }

  size_t IrqWaits(uint64_t b) {
    size_t n = 0;
    for (const sim::RequestLogEntry& e : Board(b).Log()) n += e.code == sim::IoctlWaitForIRQ;
    return n;
  }

  // Raises the board's interrupt n times, each time once the interrupt
  // thread waits, and returns once it waits again after the last one: every
  // acquire thread that waited has been woken n times.
  void RaiseInterrupts(uint64_t b, int n) {
    for (int i = 0; i < n; ++i) {
      AwaitSim([&] { return Board(b).PendingIrqWaits() == 1; });
      const size_t waits = IrqWaits(b);
      Board(b).RaiseInterrupt();
      AwaitSim([&] { return IrqWaits(b) > waits && Board(b).PendingIrqWaits() == 1; });
    }
  }

  // Lets a test keep the callback thread inside its first delivery, so that
  // no chunk goes back to the empty pool until the test says so.
  static void HoldCallbacks() {
    callbacksMayReturn = false;
    received.onCall = [] {
      while (!callbacksMayReturn) std::this_thread::yield();
    };
  }
  static inline std::atomic<bool> callbacksMayReturn{true};
};

// ---- the start ------------------------------------------------------------------------------

// A register the start cannot read is no value to write back: the thread
// ends its run without touching what it did not read.
TEST_F(AdcAcquireFaultTest, AFailedReadAtTheStartWritesNothingBack) {
  constexpr unsigned s = 1;
  constexpr uint32_t others = 0x01;  // sequencer 0's bit, which nothing may change
  const struct Case {
    const char* what;
    sim::Fault fault;
    std::vector<Sent> sent;
  } cases[] = {
      // Before any write: the enable bit stays, the sequencer is not touched.
      {"SequencerControl", FailRead(SequencerControl(s), 2), {R16(SequencerControl(s))}},
      // The run word was read, so the sequencer is left stopped, but the
      // enable register is not written with a value that was never read.
      {"SequencerEnable",
       FailRead(SequencerEnable, 1),
       {R16(SequencerControl(s)), R8(SequencerEnable), W16(SequencerControl(s), IdleControl)}},
  };
  ChunkSamples(0, s, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board(0).SetRegister(SequencerEnable, 1, others);
    Board(0).ClearFaults();
    Board(0).AddFault(c.fault);
    ClearLogs();
    ASSERT_EQ(lib.ADC_AcquireStream(0, s), 0u);
    AwaitSim([&] { return LastFailed(Board(0), Read, c.fault.offset.value()) < Board(0).Log().size(); });
    // The sequencer acquires until its end, whatever its thread did.
    EXPECT_EQ(lib.ADC_AcquireStream(0, s), ERROR_BUSY);
    ASSERT_EQ(lib.ADC_AcquireEnd(0, s), 0u);  // waits for the acquire thread
    EXPECT_EQ(RegisterRequests(Board(0)), c.sent);
    EXPECT_EQ(Board(0).Register(SequencerEnable, 1), others);
    EXPECT_EQ(Board(0).Register(SequencerControl(s), 2), IdleControl);
  }
}

// A chunk size that cannot be computed refuses the start before anything is
// made: no thread, no interrupt wait, no write.
TEST_F(AdcAcquireFaultTest, AFailedChunkSizeReadRefusesTheStart) {
  const struct Case {
    uint32_t type, chunk;
    uint16_t failing;
    std::vector<Sent> sent;
    uint32_t blockSamples;  // 0: a stream
  } cases[] = {
      {0, 1, RateDivisor(0), {R32(RateDivisor(0))}, 0},
      {0, 1, TransferSize(0), {R32(RateDivisor(0)), R32(TransferSize(0))}, 0},
      {0, 1, TransferSize(0), {R32(RateDivisor(0)), R32(TransferSize(0))}, 10},
      {2, 50, RateDivisor(0), {R32(RateDivisor(0))}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " failing 0x" << std::hex << c.failing << " block "
                                      << std::dec << c.blockSamples);
    ASSERT_EQ(lib.ADC_ConfigureAcquire(0, 0, c.type, c.chunk), 0u);
    Board(0).ClearFaults();
    Board(0).AddFault(FailRead(c.failing, 4));
    ClearLogs();
    EXPECT_EQ(c.blockSamples == 0 ? lib.ADC_AcquireStream(0, 0) : lib.ADC_AcquireBlock(0, 0, c.blockSamples),
              ReadError);
    EXPECT_EQ(Board(0).PendingIrqWaits(), 0u);
#if !defined(_WIN32)
    EXPECT_EQ(winsim::LiveThreadCount(), 0u);
#endif
    EXPECT_EQ(lib.ADC_AcquireEnd(0, 0), ERROR_NOT_READY);
    EXPECT_EQ(RegisterRequests(Board(0)), c.sent);
  }
}

// ---- the transfer ---------------------------------------------------------------------------

// A count that could not be read is no count: the thread waits for the next
// interrupt and looks again, and reads no block on the strength of it.
TEST_F(AdcAcquireFaultTest, AFailedFIFOCountReadCountsAsEmpty) {
  ChunkSamples(0, 0, 8);
  Board(0).PushFifo(0, Counting(0, 8));
  // The hold comes first: a fault that fires hides the request from the
  // faults after it, so the hold's second match is the second read.
  Board(0).AddFault(Hold(Read, FIFOCount(0), 2));
  Board(0).AddFault(FailRead(FIFOCount(0), 4, 1));
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  // The second look comes only after an interrupt woke the thread.
  Pump(0, [&] { return Board(0).HeldCount() == 1; });
  const std::vector<Sent> twoCountReads{R32(FIFOCount(0)), R32(FIFOCount(0))};
  EXPECT_EQ(RegisterRequests(Board(0)), StartRequests(0) + twoCountReads);
  EXPECT_LT(LastFailed(Board(0), Read, FIFOCount(0)), Board(0).Log().size());
  EXPECT_EQ(lib.ADC_PollData(0, 0), ERROR_HANDLE_EOF);
  Board(0).ReleaseHeld();
  Pump(0, [&] { return Drained(0, 0); });
  EXPECT_EQ(GetRaw(0, 0, 16), Counting(0, 8));
}

// What a failed block read left in the chunk is not data: the run ends with
// what was read before it, and the sequencer is stopped.
TEST_F(AdcAcquireFaultTest, AFailedBlockReadEndsTheRunWithoutItsWords) {
  constexpr uint32_t others = 0x02;  // sequencer 1's bit, which must stay
  ChunkSamples(0, 0, 8);
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, RawCode, (void*)&RawCallback), 0u);
  Board(0).SetRegister(SequencerEnable, 1, others);
  Board(0).AddFault(
      {.code = ReadBlock, .offset = FIFOData(0), .nth = 2, .action = sim::Fault::Action::Fail, .error = ReadError});
  Board(0).PushFifo(0, Counting(0, 4));
  ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
  // Half a chunk is in; the second half fails.
  Pump(0, [&] { return Drained(0, 0); });
  Board(0).PushFifo(0, Counting(4, 4));
  Pump(0, [&] { return (Board(0).Register(SequencerControl(0), 2) & 1) == 0; });
  const size_t failed = LastFailed(Board(0), ReadBlock, FIFOData(0));
  ASSERT_LT(failed, Board(0).Log().size());
  // The failed read (which the log shows without a count), then the stop.
  EXPECT_EQ(RegisterRequests(Board(0), failed), std::vector<Sent>{Block(FIFOData(0), 0)} + StopRequests(0, others));
  EXPECT_EQ(Board(0).Register(SequencerEnable, 1), others);
  ExpectStopped(0, 0);
  EXPECT_EQ(Board(0).Fifo(0), Counting(4, 4));
  // Still acquiring until the end.
  EXPECT_EQ(lib.ADC_AcquireStream(0, 0), ERROR_BUSY);
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  AwaitEngineGone();
  AwaitSim([&] { return received.Samples() >= 4; });
  EXPECT_EQ(received.RawSizes(), std::vector<size_t>{4});
  EXPECT_EQ(received.AllRaw(), Counting(0, 4));
}

// A thread with nothing left to take (its block is complete, or its chunks
// have no room for a sample) waits for its end and sends nothing, however
// often the board interrupts.
TEST_F(AdcAcquireFaultTest, AThreadWithNothingToTakeStaysQuietUntilItsEnd) {
  const struct Case {
    uint32_t chunkBytes, blockSamples;  // blockSamples 0: a stream
    std::vector<uint32_t> delivered;
  } cases[] = {
      {64, 4, Counting(0, 4)},
      {1, 0, {}},
      {2, 0, {}},
      {3, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chunk " << c.chunkBytes << " block " << c.blockSamples);
    ASSERT_EQ(lib.ADC_ConfigureAcquire(0, 0, 1, c.chunkBytes), 0u);
    ASSERT_EQ(lib.PIO_Out32(0, FIFOData(0), 0), 0u);  // empties the FIFO
    Board(0).PushFifo(0, Counting(0, 8));
    ClearLogs();
    ASSERT_EQ(c.blockSamples == 0 ? lib.ADC_AcquireStream(0, 0) : lib.ADC_AcquireBlock(0, 0, c.blockSamples), 0u);
    std::vector<Sent> expected = StartRequests(0);
    if (c.blockSamples != 0) expected = expected + std::vector<Sent>{R32(FIFOCount(0)), Block(FIFOData(0), 4)};
    AwaitSim([&] { return RegisterRequests(Board(0)).size() >= expected.size(); });
    if (c.blockSamples != 0) AwaitSim([&] { return lib.ADC_PollData(0, 0) == 0; });
    const size_t before = Board(0).Log().size();
    RaiseInterrupts(0, 5);
    EXPECT_EQ(RegisterRequests(Board(0)), expected);
    EXPECT_EQ(GetRaw(0, 0, 16, c.delivered.empty() ? ERROR_HANDLE_EOF : 0), c.delivered);
    EXPECT_EQ(Board(0).Fifo(0).size(), 8 - c.delivered.size());
    ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
    EXPECT_EQ(RegisterRequests(Board(0), before), StopRequests(0));
    ExpectStopped(0, 0);
  }
}

// ---- what the stand-in alone can fail or show ----------------------------------------------
#if !defined(_WIN32)

class AdcAcquireStandInTest : public AdcAcquireFaultTest {
 protected:
  // The thread that made the first request with this code and offset.
  DWORD ThreadOf(uint64_t b, DWORD code, uint16_t offset) {
    for (const sim::RequestLogEntry& e : Board(b).Log())
      if (e.code == code && e.offset == offset) return e.threadId;
    ADD_FAILURE() << "no such request";
    return 0;
  }

  // The fill thread is the first thread its acquire thread creates, and the
  // stand-in numbers threads in the order they are created, in steps of
  // four; of the threads created after the acquire thread, the fill thread
  // is the one that sets its priority (callback threads never do).
  DWORD AwaitFillThread(DWORD acquireThreadId) {
    DWORD found = 0;
    AwaitSim([&] {
      for (DWORD id = acquireThreadId + 4; id <= acquireThreadId + 64 && found == 0; id += 4)
        if (!winsim::PriorityHistory(id).empty()) found = id;
      return found != 0;
    });
    return found;
  }

  // Holds the acquire thread of sequencer 0 at the last step of its start
  // (the write that sets the run bit) until its fill thread has pushed the
  // two chunks it makes unasked and waits: the first pop of the run then
  // finds two chunks and asks for none. Returns the fill thread's id.
  DWORD StartWithTwoChunksAhead() {
    Board(0).AddFault(Hold(Write, SequencerControl(0), 1));
    EXPECT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
    AwaitSim([&] { return Board(0).HeldCount() == 1; });
    const DWORD fill = AwaitFillThread(ThreadOf(0, Read, SequencerControl(0)));
    AwaitSim([&] { return winsim::PriorityHistory(fill).size() >= 5; });
    EXPECT_EQ(winsim::PriorityHistory(fill), FillPushes(2));
    return fill;
  }

  // The fill thread starts at normal and rises to highest only to push.
  static std::vector<int> FillPushes(size_t chunks) {
    std::vector<int> priorities{Normal};
    for (size_t i = 0; i < chunks; ++i) priorities = priorities + std::vector<int>{THREAD_PRIORITY_HIGHEST, Normal};
    return priorities;
  }
};

TEST_F(AdcAcquireStandInTest, ThreadPrioritiesOverARun) {
  ChunkSamples(0, 0, 4);
  const DWORD fill = StartWithTwoChunksAhead();
  Board(0).PushFifo(0, Counting(0, 4));
  Board(0).ReleaseHeld();
  // The first chunk fills up; the pop that takes the second empties the
  // pool and asks for one more.
  Pump(0, [&] { return Drained(0, 0) && winsim::PriorityHistory(fill).size() >= 7; });
  EXPECT_EQ(GetRaw(0, 0, 8), Counting(0, 4));
  const DWORD acquire = ThreadOf(0, Read, SequencerControl(0));
  AwaitSim([&] { return Board(0).PendingIrqWaits() == 1; });
  const DWORD irq = ThreadOf(0, sim::IoctlWaitForIRQ, 0);
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  AwaitEngineGone();
  EXPECT_EQ(winsim::PriorityHistory(fill), FillPushes(3));
  // The acquire thread reads the run word at the priority it started with,
  // then runs time-critical until it has stopped the sequencer.
  std::vector<int> acquirePriorities, irqPriorities;
  for (const sim::RequestLogEntry& e : Board(0).Log()) {
    if (e.threadId == acquire) acquirePriorities.push_back(e.threadPriority);
    if (e.threadId == irq) irqPriorities.push_back(e.threadPriority);
  }
  ASSERT_GE(acquirePriorities.size(), 10u);
  EXPECT_EQ(acquirePriorities, Repeat(1, Normal) + Repeat(acquirePriorities.size() - 1, TimeCritical));
  EXPECT_EQ(irqPriorities, Repeat(irqPriorities.size(), TimeCritical));
  // Both end at normal.
  ASSERT_FALSE(winsim::PriorityHistory(acquire).empty());
  EXPECT_EQ(winsim::PriorityHistory(acquire).back(), Normal);
  EXPECT_EQ(winsim::PriorityHistory(irq), (std::vector<int>{TimeCritical, Normal}));
}

// A chunk that cannot be allocated: the fill thread's failure only ends the
// fill thread; the acquire thread's own ends the run, which stops the
// sequencer, hands the callback thread what was read and lets it end.
TEST_F(AdcAcquireStandInTest, AChunkThatCannotBeHadEndsTheRunAndItsThreads) {
  ChunkSamples(0, 0, 4);
  ASSERT_EQ(lib.ADC_SetCallback(0, 0, RawCode, (void*)&RawCallback), 0u);
  // Delivered chunks stay with the callback thread, so none goes back to the
  // empty pool behind the test's back.
  HoldCallbacks();
  Board(0).AddFault(Hold(ReadBlock, FIFOData(0), 2));
  Board(0).PushFifo(0, Counting(0, 12));
  const size_t heap = winsim::LocalAllocCount();
  const DWORD fill = StartWithTwoChunksAhead();
  constexpr size_t kThreads = 4;  // interrupt, callback, acquire and fill thread
  EXPECT_EQ(winsim::LiveThreadCount(), kThreads);

  // The first chunk is read and handed on; taking the second empties the
  // pool, and the fill thread cannot make the one asked for.
  winsim::FailLocalAlloc(1);
  Board(0).ReleaseHeld();
  AwaitSim([&] { return Board(0).HeldCount() == 1 && winsim::LiveThreadCount() == kThreads - 1; });
  EXPECT_EQ(winsim::PriorityHistory(fill), FillPushes(2));
  // The second chunk is read and handed on; with the pool dry, the acquire
  // thread's own chunk cannot be had either.
  winsim::FailLocalAlloc(1);
  Board(0).ReleaseHeld();
  AwaitSim([&] { return (Board(0).Register(SequencerControl(0), 2) & 1) == 0; });
  const size_t lastRead = LastWhere(Board(0), [](const sim::RequestLogEntry& e) { return e.code == ReadBlock; });
  EXPECT_EQ(RegisterRequests(Board(0), lastRead), std::vector<Sent>{Block(FIFOData(0), 4)} + StopRequests(0));
  ExpectStopped(0, 0);
  EXPECT_EQ(Board(0).Fifo(0), Counting(8, 4));
  EXPECT_EQ(lib.ADC_AcquireStream(0, 0), ERROR_BUSY);

  // Only the interrupt thread stays once the callback thread has delivered.
  callbacksMayReturn = true;
  AwaitSim([&] { return received.Samples() == 8 && winsim::LiveThreadCount() == 1; });
  EXPECT_EQ(received.RawSizes(), (std::vector<size_t>{4, 4}));
  EXPECT_EQ(received.AllRaw(), Counting(0, 8));
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  AwaitEngineGone();
  EXPECT_EQ(winsim::LocalAllocCount(), heap);
}

// A start whose acquire thread cannot be made gives up the interrupt thread
// it claimed: the board keeps it only for the other sequencer's run.
TEST_F(AdcAcquireStandInTest, AStartThatCannotMakeItsPoolsRollsBack) {
  ChunkSamples(0, 0, 8);
  ChunkSamples(0, 1, 8);
  for (bool otherRuns : {false, true}) {
    SCOPED_TRACE(otherRuns ? "sequencer 1 runs" : "alone");
    size_t threads = 0;
    if (otherRuns) {
      ASSERT_EQ(lib.ADC_AcquireStream(0, 1), 0u);
      threads = 3;  // its interrupt, acquire and fill thread
    }
    AwaitSim([&] { return winsim::LiveThreadCount() == threads && Board(0).PendingIrqWaits() == threads / 3; });
    winsim::FailCreateMutex(1);
    EXPECT_EQ(lib.ADC_AcquireStream(0, 0), ERROR_INTERNAL_ERROR);
    winsim::FailCreateMutex(0);
    EXPECT_EQ(Board(0).PendingIrqWaits(), threads / 3);
    // A thread leaves the library's code a little after its object is done
    // with it, so the count drops a little after the start returned.
    AwaitSim([&] { return winsim::LiveThreadCount() == threads; });
    EXPECT_EQ(lib.ADC_AcquireEnd(0, 0), ERROR_NOT_READY);
    ExpectStopped(0, 0);

    // The next start works, and the other run never noticed.
    ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
    Board(0).PushFifo(0, Counting(0, 8));
    if (otherRuns) Board(0).PushFifo(1, Counting(100, 8));
    Pump(0, [&] { return Drained(0, 0) && (!otherRuns || Drained(0, 1)); });
    EXPECT_EQ(GetRaw(0, 0, 16), Counting(0, 8));
    if (otherRuns) {
      EXPECT_EQ(GetRaw(0, 1, 16), Counting(100, 8));
    }
    ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
    lib.ADC_AcquireEnd(0, 1);
    AwaitEngineGone();
  }
}

#endif  // !defined(_WIN32)

// ---- data calls -------------------------------------------------------------------------------

class AdcDataCallTest : public AdcAcquireFaultTest {
 protected:
  // A stream of sequencer 0 whose final pool holds these words, in one chunk.
  void Acquired(const std::vector<uint32_t>& words) {
    ChunkSamples(0, 0, uint32_t(words.size()));
    Board(0).PushFifo(0, words);
    ASSERT_EQ(lib.ADC_AcquireStream(0, 0), 0u);
    Pump(0, [&] { return Drained(0, 0); });
  }
};

TEST_F(AdcDataCallTest, RefuseABadBoardOrSequencerBeforeTouchingTheCount) {
  const std::pair<uint64_t, uint32_t> bad[] = {{2, 0}, {0, 2}};
  for (auto [board, sequencer] : bad) {
    SCOPED_TRACE(::testing::Message() << "board " << board << " sequencer " << sequencer);
    uint32_t got = 77, raw = 0;
    uint16_t data = 0, status = 0, timestamp = 0;
    double volts = 0;
    EXPECT_EQ(lib.ADC_GetDataV(board, sequencer, 1, &got, &volts, &status, &timestamp), ERROR_INVALID_INDEX);
    EXPECT_EQ(lib.ADC_GetDataCounts(board, sequencer, 1, &got, &data, &status, &timestamp), ERROR_INVALID_INDEX);
    EXPECT_EQ(lib.ADC_GetDataRaw(board, sequencer, 1, &got, &raw), ERROR_INVALID_INDEX);
    EXPECT_EQ(lib.ADC_PollData(board, sequencer), ERROR_INVALID_INDEX);
    EXPECT_EQ(lib.ADC_ClearData(board, sequencer), ERROR_INVALID_INDEX);
    EXPECT_EQ(got, 77u);
  }
}

// An array that faults while it is cleared ends the call before any sample
// is taken out.
TEST_F(AdcDataCallTest, AnArrayTooShortTakesNothing) {
  Acquired(Counting(0, 8));
  PageEdge edge(testsupport::GuardedPages::BadPage::NoAccess);  // the engine's threads run
  uint16_t data[8], status[8], timestamp[8];
  double volts[8];
  uint32_t got = 77;
  EXPECT_EQ(lib.ADC_GetDataV(0, 0, 8, &got, edge.EndingAtEdge<double>(7), status, timestamp), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(lib.ADC_GetDataCounts(0, 0, 8, &got, data, status, edge.EndingAtEdge<uint16_t>(7)), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(lib.ADC_GetDataV(0, 0, 8, &got, volts, edge.EndingAtEdge<uint16_t>(1), nullptr), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(lib.ADC_GetDataRaw(0, 0, 8, &got, edge.EndingAtEdge<uint32_t>(7)), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(GetRaw(0, 0, 16), Counting(0, 8));
}

// With no array at all the samples are still taken, and counted.
TEST_F(AdcDataCallTest, NoArraysTakeAndCountTheSamples) {
  Acquired(Counting(0, 8));
  uint32_t got = 77;
  EXPECT_EQ(lib.ADC_GetDataV(0, 0, 3, &got, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(lib.ADC_GetDataCounts(0, 0, 2, &got, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(lib.ADC_GetDataRaw(0, 0, 16, &got, nullptr), 0u);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(lib.ADC_PollData(0, 0), ERROR_HANDLE_EOF);
  ASSERT_EQ(lib.ADC_AcquireEnd(0, 0), 0u);
  // The final pool is gone with the acquisition.
  EXPECT_EQ(lib.ADC_GetDataRaw(0, 0, 1, &got, nullptr), ERROR_NOT_READY);
  EXPECT_EQ(lib.ADC_PollData(0, 0), ERROR_NOT_READY);
}

// The word of an empty FIFO, and a negative count on range index 3.
TEST_F(AdcDataCallTest, OddWordsInVoltsAndCounts) {
  Acquired({RawNoSample, 0x0003FF38, RawNoSample, 0x0003FF38});
  double volts[2];
  uint16_t status[2], timestamp[2] = {0xAAAA, 0xAAAA};
  uint32_t got = 0;
  ASSERT_EQ(lib.ADC_GetDataV(0, 0, 2, &got, volts, status, timestamp), 0u);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(Bits(volts[0]), NaNBits);
  EXPECT_EQ(volts[1], -0.015625);
  EXPECT_EQ(status[0], 0u);
  EXPECT_EQ(status[1], 0xFF38u);
  EXPECT_EQ(timestamp[0] | timestamp[1], 0u);
  uint16_t data[2];
  ASSERT_EQ(lib.ADC_GetDataCounts(0, 0, 2, &got, data, status, timestamp), 0u);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(data[0], 0x8000u);
  EXPECT_EQ(data[1], 3u);
  EXPECT_EQ(status[0], 0u);
  EXPECT_EQ(status[1], 0xFF38u);
}

}  // namespace
