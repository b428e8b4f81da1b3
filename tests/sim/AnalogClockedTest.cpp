// Clocked acquisition of the simulated analog board: sequencer runs paced by
// the clock, their FIFOs, the counting pattern and the interrupts they raise.
// Driven through the driver as the acquisition engine drives it, in virtual
// time except for the one real-time run.
#include "tests/sim/AnalogClient.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tests/support/TestThread.h"

using namespace simtest;
using sim::AnalogBus;
namespace simclock = winsim::clock;

namespace {

constexpr uint16_t kEnable = 0x01;
constexpr uint16_t RateDivisor(unsigned s) { return uint16_t(0x10 + 4 * s); }
constexpr uint16_t ChannelRanges(unsigned s) { return uint16_t(0x18 + 4 * s); }
constexpr uint16_t FifoCount(unsigned s) { return uint16_t(0x28 + 4 * s); }
constexpr uint16_t FifoData(unsigned s) { return uint16_t(0x30 + 4 * s); }
constexpr uint16_t Control(unsigned s) { return uint16_t(0x38 + 4 * s); }

// Bit 5 set, so that writing it commands no conversion.
constexpr uint32_t SingleEnded(unsigned lastChannel) { return 0x20 | 0x800 | lastChannel << 12; }
constexpr uint32_t Differential(unsigned lastInput) { return 0x20 | lastInput << 13; }

// In virtual time; each test ends with the bus reset, which returns the
// clock to real time.
class ClockedTest : public AnalogBusTest {
 protected:
  void SetUp() override {
    AnalogBusTest::SetUp();
    simclock::SetVirtual();
  }
  void TearDown() override { AnalogBus::Reset(); }
};

// Starts and stops a sequencer as the acquisition engine does.
void Start(Client& c, unsigned s) {
  c.Write(kEnable, 1, c.Read(kEnable, 1) | 1u << s);
  c.Write(Control(s), 2, c.Read(Control(s), 2) | 0x20 | 1);
}
void Stop(Client& c, unsigned s) {
  c.Write(kEnable, 1, c.Read(kEnable, 1) & ~(1u << s));
  c.Write(Control(s), 2, c.Read(Control(s), 2) & ~1u);
}
void Configure(Client& c, unsigned s, uint32_t divisor, uint32_t control, uint32_t ranges = 0) {
  c.Write(RateDivisor(s), 4, divisor);
  c.Write(Control(s), 2, control);
  c.Write(ChannelRanges(s), 4, ranges);
}
// What the engine does: the count, then that many words in one block read.
std::vector<uint32_t> Drain(Client& c, unsigned s) {
  const uint32_t count = c.Read(FifoCount(s), 4);
  return count == 0 ? std::vector<uint32_t>{} : c.ReadBlock32(FifoData(s), count);
}

// How an interrupt wait stands, without waiting: 996 while it pends. In
// virtual time a wait that the clock ends has ended when Advance returns.
DWORD WaitOutcome(Client& c, Overlapped& wait) {
  DWORD bytes = 0;
  SetLastError(0);
  return GetOverlappedResult(c.Handle(), &wait.ov, &bytes, FALSE) ? 0 : GetLastError();
}

// ---- pacing -------------------------------------------------------------------

TEST_F(ClockedTest, ConversionsFallOnExactTicksWithoutDrift) {
  struct Case {
    uint32_t clockRate, divisor;
    std::vector<int64_t> steps;      // clock advances, in ticks
    std::vector<uint32_t> expected;  // conversions after each
  };
  const Case cases[] = {
      // 10 MHz / 1000: one conversion every 1000 ticks (100 us).
      {10'000'000, 1000, {10'000, 500, 499, 1, 999'000}, {10, 10, 10, 11, 1010}},
      // 3 MHz / 1: a period of 10/3 ticks, the k-th at the first tick at or
      // after 10k/3; a million ticks later exactly 300000, however stepped.
      {3'000'000, 1, {3, 1, 2, 1, 3, 999'990}, {0, 1, 1, 2, 3, 300'000}},
      // Divisor 0: the sequencer runs and converts nothing.
      {10'000'000, 0, {1'000'000}, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.clockRate) + "/" + std::to_string(k.divisor));
    AnalogBus::Reset();
    simclock::SetVirtual();
    auto& board = AnalogBus::Add({.clockRate = k.clockRate, .fifoCapacity = 16});
    Client c(board);
    Configure(c, 0, k.divisor, SingleEnded(0));
    Start(c, 0);
    for (size_t i = 0; i < k.steps.size(); ++i) {
      simclock::Advance(k.steps[i]);
      EXPECT_EQ(board.ConversionCount(), k.expected[i]) << "after step " << i;
    }
  }
}

TEST_F(ClockedTest, RunsOnlyWhileEnabledWithBitsZeroAndFiveAndStopFreezes) {
  auto& board = AnalogBus::Add({});
  Client c(board);
  struct Case {
    uint8_t enable;
    uint32_t control;
    bool runs;
  };
  const Case cases[] = {
      {1, SingleEnded(0) | 1, true},   {0, SingleEnded(0) | 1, false},
      {2, SingleEnded(0) | 1, false},  {1, SingleEnded(0), false},
      {1, (SingleEnded(0) | 1) & ~0x20u, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("enable " + std::to_string(k.enable) + " control " + std::to_string(k.control));
    c.Write(kEnable, 1, 0);
    c.Write(Control(0), 2, SingleEnded(0));
    c.Write(FifoData(0), 4, 0);
    c.Write(RateDivisor(0), 4, 1000);
    c.Write(kEnable, 1, k.enable);
    c.Write(Control(0), 2, k.control);
    const uint32_t before = board.ConversionCount();
    simclock::AdvanceMicroseconds(1000);
    EXPECT_EQ(board.ConversionCount() - before, k.runs ? 10u : 0u);
  }

  // Stopping freezes the FIFO; a new run starts its own period afresh.
  c.Write(kEnable, 1, 0);
  c.Write(Control(0), 2, SingleEnded(0));
  c.Write(FifoData(0), 4, 0);
  Start(c, 0);
  simclock::AdvanceMicroseconds(250);
  Stop(c, 0);
  simclock::AdvanceMicroseconds(10'000);
  EXPECT_EQ(board.Fifo(0).size(), 2u);
  simclock::AdvanceMicroseconds(30);
  Start(c, 0);
  simclock::AdvanceMicroseconds(99);
  EXPECT_EQ(board.Fifo(0).size(), 2u) << "the new run converts one period after its start";
  simclock::AdvanceMicroseconds(1);
  EXPECT_EQ(board.Fifo(0).size(), 3u);
}

// ---- words ---------------------------------------------------------------------

TEST_F(ClockedTest, WordsCycleTheChannelsWithEachChannelsRangeIntoTheSequencersOwnFifo) {
  struct Case {
    std::string name;
    uint32_t deviceId, registerMapId;
    unsigned s;
    uint32_t control;
    std::vector<unsigned> channels;  // of successive conversions
  };
  const Case cases[] = {
      {"single-ended 0..2, 16-bit map", 0x1100, 0, 0, SingleEnded(2), {0, 1, 2, 0, 1, 2, 0}},
      {"single-ended 0..7, sequencer 1", 0x1100, 0, 1, SingleEnded(7), {0, 1, 2, 3, 4, 5, 6, 7, 0}},
      {"differential 0..1, 32-bit map", 0x805A, 0x10000, 0, Differential(1), {0, 1, 0, 1, 0}},
      {"differential 0..3, sequencer 1, 32-bit map", 0x805A, 0x10000, 1, Differential(3), {0, 1, 2, 3, 0}},
      {"single channel", 0x1100, 0, 0, SingleEnded(0), {0, 0, 0}},
  };
  // Channel n: range index n % 8 from its nibble, whose bit 3 (no range) is
  // ignored for odd n; the input is 100 counts of range 0 on each.
  uint32_t ranges = 0;
  for (unsigned n = 0; n < 8; ++n) ranges |= (n | (n % 2 ? 8u : 0u)) << (4 * n);
  constexpr std::array<double, 8> kStep{0.00075,      0.0003125,     0.00015625, 0.000078125,
                                        0.0000390625, 0.00001953125, 0.0,        0.000625};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AnalogBus::Reset();
    simclock::SetVirtual();
    auto& board = AnalogBus::Add({.deviceId = k.deviceId, .registerMapId = k.registerMapId});
    for (unsigned ch = 0; ch < 8; ++ch) board.SetChannelVolts(k.s, ch, 0.075 + ch * 0.01);
    for (unsigned in = 0; in < 4; ++in) board.SetDifferentialVolts(k.s, in, -0.075 - in * 0.01);
    const bool singleEnded = k.control & 0x800;
    Client c(board);
    Configure(c, k.s, 100, k.control, ranges);
    Start(c, k.s);
    simclock::Advance(100 * static_cast<int64_t>(k.channels.size()));
    EXPECT_TRUE(board.Fifo(1 - k.s).empty()) << "a word in the other sequencer's FIFO";
    const std::vector<uint32_t> words = Drain(c, k.s);
    ASSERT_EQ(words.size(), k.channels.size());
    for (size_t i = 0; i < words.size(); ++i) {
      const unsigned ch = k.channels[i];
      const double volts = singleEnded ? 0.075 + ch * 0.01 : -0.075 - ch * 0.01;
      const long count = kStep[ch] == 0.0 ? 0 : std::lround(std::clamp(volts / kStep[ch], -32768.0, 32767.0));
      EXPECT_EQ(words[i], (static_cast<uint32_t>(count) & 0xFFFF) | ch << 16 | ch << 20) << "conversion " << i;
    }
  }
}

TEST_F(ClockedTest, FullFifoLosesWordsAndCountsThemUntilCleared) {
  auto& board = AnalogBus::Add({.fifoCapacity = 8});
  Client c(board);
  board.SetCountingPattern(1, true);
  Configure(c, 1, 1000, SingleEnded(0));
  Start(c, 1);
  simclock::AdvanceMicroseconds(1200);
  EXPECT_EQ(board.Overflows(1), 4u);
  EXPECT_EQ(board.Overflows(0), 0u);
  const std::vector<uint32_t> words = Drain(c, 1);
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words.back() & 0xFFFF, 7u) << "the oldest words stay, the newest are lost";
  simclock::AdvanceMicroseconds(100);
  EXPECT_EQ(board.Fifo(1), std::vector<uint32_t>{12u}) << "the lost words used up their counts";
  EXPECT_EQ(board.Overflows(1), 4u) << "reading the FIFO does not clear the count";
  c.Write(FifoData(1), 4, 0);
  EXPECT_EQ(board.Overflows(1), 0u);
}

TEST_F(ClockedTest, CountingPatternRunsUnbrokenAcrossReadsAndWraps) {
  auto& board = AnalogBus::Add({});
  Client c(board);
  board.SetSerialStamping(true);
  board.SetCountingPattern(0, true);
  Configure(c, 0, 10, SingleEnded(1), 0x21);
  Start(c, 0);
  // 1 MHz: reads between uneven steps, 70000 words in all.
  std::vector<uint32_t> words;
  for (int64_t step = 1; words.size() < 70'000; step = step % 17 + 1) {
    simclock::Advance(std::min<int64_t>(10 * (70'000 - static_cast<int64_t>(words.size())), 2'000 * step + 7));
    const auto more = Drain(c, 0);
    words.insert(words.end(), more.begin(), more.end());
  }
  ASSERT_EQ(words.size(), 70'000u);
  EXPECT_EQ(board.Overflows(0), 0u);
  EXPECT_EQ(board.NextCount(0), 70'000u % 65'536);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t channel = i % 2;
    const uint32_t expected = (i & 0xFFFF) | (channel ? 2u : 1u) << 16 | channel << 20 | ((i + 1) & 0xFF) << 23;
    if (words[i] != expected) {
      ADD_FAILURE() << "word " << i << " is " << std::hex << words[i] << ", expected " << expected;
      break;
    }
  }
  board.SetCountingPattern(0, true);
  EXPECT_EQ(board.NextCount(0), 0u) << "switching the pattern on restarts its counter";
}

// ---- interrupts ----------------------------------------------------------------

TEST_F(ClockedTest, ThresholdRaisesTheInterruptWhenTheFifoReachesIt) {
  auto& board = AnalogBus::Add({.irqThreshold = 16, .irqRepeatUs = 0});
  Client c(board);
  Overlapped wait;
  Configure(c, 0, 1000, SingleEnded(0));
  ASSERT_EQ(c.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov).error, 997u);
  Start(c, 0);
  simclock::AdvanceMicroseconds(1500);
  EXPECT_EQ(board.PendingIrqWaits(), 1u) << "15 words, below the threshold";
  simclock::AdvanceMicroseconds(100);
  EXPECT_EQ(board.PendingIrqWaits(), 0u);
  EXPECT_EQ(WaitOutcome(c, wait), 18u);
  EXPECT_FALSE(board.InterruptLatched());
  // Above the threshold nothing more; read down and refilled, it fires again.
  simclock::AdvanceMicroseconds(1000);
  EXPECT_FALSE(board.InterruptLatched());
  Drain(c, 0);
  simclock::AdvanceMicroseconds(1500);
  EXPECT_FALSE(board.InterruptLatched());
  simclock::AdvanceMicroseconds(100);
  EXPECT_TRUE(board.InterruptLatched());
}

TEST_F(ClockedTest, RepeatInterruptFiresOnItsPeriodOnlyWhileDataWaits) {
  auto& board = AnalogBus::Add({.irqThreshold = 0, .irqRepeatUs = 1000});
  Client c(board);
  Overlapped first, second, third;
  // One word every 2.5 ms: the periods of 1 and 2 ms find the FIFO empty.
  Configure(c, 0, 25'000, SingleEnded(0));
  Start(c, 0);
  ASSERT_EQ(c.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &first.ov).error, 997u);
  simclock::AdvanceMicroseconds(2999);
  EXPECT_EQ(board.PendingIrqWaits(), 1u) << "data since 2.5 ms, but the period ends at 3 ms";
  simclock::AdvanceMicroseconds(1);
  EXPECT_EQ(WaitOutcome(c, first), 18u);
  // Data read away: the periods pass quietly until data waits again; a word
  // due on the period's own tick counts.
  Drain(c, 0);
  ASSERT_EQ(c.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &second.ov).error, 997u);
  simclock::AdvanceMicroseconds(1000);
  EXPECT_EQ(board.PendingIrqWaits(), 1u) << "the 4 ms period found the FIFO read empty";
  simclock::AdvanceMicroseconds(1000);
  EXPECT_EQ(WaitOutcome(c, second), 18u) << "the word of 5 ms waits at 5 ms";
  EXPECT_FALSE(board.InterruptLatched());
  // Several in one advance coalesce: the wait ends once and the rest latch.
  ASSERT_EQ(c.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &third.ov).error, 997u);
  simclock::AdvanceMicroseconds(5000);
  EXPECT_EQ(WaitOutcome(c, third), 18u);
  EXPECT_TRUE(board.InterruptLatched());
  // No sequencer runs: data waiting raises nothing.
  Stop(c, 0);
  EXPECT_TRUE(c.Call(sim::IoctlPollForIRQ, {}, nullptr, 0).ok);
  simclock::AdvanceMicroseconds(5000);
  EXPECT_FALSE(board.Fifo(0).empty());
  EXPECT_FALSE(board.InterruptLatched());
}

TEST_F(ClockedTest, AdvanceEndsAWaitPendingOnAnotherThread) {
  auto& board = AnalogBus::Add({.irqThreshold = 4});
  Client c(board);
  Configure(c, 0, 1000, SingleEnded(0));
  Start(c, 0);
  DWORD error = 0;
  testsupport::Thread waiter([&] {
    Overlapped wait;
    Client own(board);
    Reply r = own.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov);
    error = r.error == 997 ? own.Finish(wait).error : r.error;
  });
  // The wait may arrive before or after the interrupt: it ends with 18
  // either way, at once from the latch or when the threshold is reached.
  simclock::AdvanceMicroseconds(400);
  waiter.join();
  EXPECT_EQ(error, 18u);
}

// ---- real time -----------------------------------------------------------------

// The acquisition engine's loop against the real-time clock: words arrive
// without any Advance, on the stepper thread, while a reader drains the FIFO,
// and none is lost, doubled or reordered. The waits are bounded only as a
// watchdog.
TEST(ClockedRealTime, SequencerRunsOnTheWallClockAndFeedsAReaderWithoutLoss) {
  AnalogBus::Reset();
  auto& board = AnalogBus::Add({.irqThreshold = 64, .irqRepeatUs = 1000});
  ASSERT_FALSE(simclock::IsVirtual());
  board.SetCountingPattern(0, true);
  Client c(board);
  // 1 kHz: the FIFO holds seconds of words, however slowly the reader runs.
  Configure(c, 0, 10'000, SingleEnded(0));
  constexpr size_t kWords = 200;
  std::vector<uint32_t> words;
  Start(c, 0);
  for (int waits = 0; words.size() < kWords && waits < 20'000; ++waits) {
    Overlapped wait;
    Reply r = c.Call(sim::IoctlWaitForIRQ, {}, nullptr, 0, &wait.ov);
    if (r.error == 997) {
      ASSERT_EQ(WaitForSingleObject(wait.ov.hEvent, 10'000), WAIT_OBJECT_0) << "no interrupt within 10 s";
      r = c.Finish(wait);
    }
    ASSERT_EQ(r.error, 18u);
    const auto more = Drain(c, 0);
    words.insert(words.end(), more.begin(), more.end());
  }
  ASSERT_GE(words.size(), kWords);
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i] & 0xFFFF, i & 0xFFFF) << "word " << i;
  EXPECT_EQ(board.Overflows(0), 0u);
  // Left running: process exit ends the stepper.
}

}  // namespace
