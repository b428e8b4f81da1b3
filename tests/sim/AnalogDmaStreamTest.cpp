// The simulated analog board's DMA stream: scans of both sequencers for the
// DMA ping-pong reads, started by the DMA and either scheme's start words,
// paced by the virtual clock or by the reads, with overruns and the counting
// pattern. Driven through the driver as Logger drives it.
#include "tests/sim/AnalogClient.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestThread.h"

using namespace simtest;
using sim::AnalogBus;
using sim::DmaPace;
namespace simclock = winsim::clock;

namespace {

constexpr uint16_t kEnable = 0x01;
constexpr uint16_t kRateDivisor = 0x10;
constexpr uint16_t kTransferSize = 0x20;
constexpr uint16_t kRunControl = 0x40;
constexpr uint16_t ChannelRanges(unsigned s) { return uint16_t(0x18 + 4 * s); }
constexpr uint16_t Control(unsigned s) { return uint16_t(0x38 + 4 * s); }

const sim::AnalogBoardConfig kBoard16{.deviceId = 0x1100};
const sim::AnalogBoardConfig kBoard32{.deviceId = 0x805A, .registerMapId = 0x00010000};

// Logger's control word for n channels: single-ended n/2 per sequencer,
// differential n.
uint32_t ControlWord(unsigned n, bool differential) {
  const uint32_t field = differential ? n - 1 : n / 2 - 1;
  const uint32_t word = 0x8CEE | field << 12;
  return differential ? word & ~0x800u : word;
}

bool Newer(const sim::AnalogBoard& board) { return board.Config().registerMapId >> 16 == 1; }

// Logger's start and stop words for either scheme.
void StartWords(Client& c, const sim::AnalogBoard& board, uint32_t control) {
  if (Newer(board)) {
    c.Write(kRunControl, 4, 0x10);
    c.Write(Control(1), 4, control | 0x20000);
    c.Write(Control(0), 4, control | 0x30000);
  } else {
    c.Write(kEnable, 1, 1);
    c.Write(Control(0), 2, control | 1);
  }
}
void StopWords(Client& c, const sim::AnalogBoard& board) {
  if (Newer(board)) {
    c.Write(kRunControl, 4, 0);
    c.Write(Control(0), 4, 0xFCEE);
  } else {
    c.Write(kEnable, 1, 0);
    c.Write(Control(0), 2, 0xFCEE);
  }
}

// One DMA read with its own buffer, prefilled so that bytes beyond the
// transfer show. A read still pending when it goes is cancelled and waited
// for first, so that nothing completes into it afterwards.
struct DmaRead {
  explicit DmaRead(size_t words) : buffer(words, 0xEEEEEEEE) {}
  ~DmaRead() {
    if (client != nullptr) client->End(o);
  }
  DmaRead(const DmaRead&) = delete;
  DmaRead& operator=(const DmaRead&) = delete;
  Overlapped o;
  std::vector<uint32_t> buffer;
  Client* client = nullptr;  // the client it was queued through, open while it lives
};

// Reads stay where they are while the driver writes into them.
std::deque<DmaRead> Reads(size_t count, size_t words) {
  std::deque<DmaRead> reads;
  for (size_t i = 0; i < count; ++i) reads.emplace_back(words);
  return reads;
}

// Queues the read: it pends, or completes at once when its data waits.
void Queue(Client& c, DmaRead& read) {
  read.client = &c;
  const Reply r = c.Call(sim::IoctlDMAPiongIn, {}, read.buffer.data(), DWORD(read.buffer.size() * 4), &read.o.ov);
  ASSERT_TRUE(r.ok || r.error == 997u) << "error " << r.error;
}

// How a read stands, without waiting: 0 done, 996 pending, else its error.
DWORD Outcome(Client& c, DmaRead& read, DWORD* bytes = nullptr) {
  DWORD n = 0;
  SetLastError(0);
  const DWORD result = GetOverlappedResult(c.Handle(), &read.o.ov, &n, FALSE) ? 0 : GetLastError();
  if (bytes) *bytes = n;
  return result;
}

// In virtual time, one period of 100 us (10 MHz / 1000) per scan unless a
// test sets another; each test ends with the bus reset.
class DmaStreamTest : public AnalogBusTest {
 protected:
  void SetUp() override {
    AnalogBusTest::SetUp();
    simclock::SetVirtual();
  }
  void TearDown() override { AnalogBus::Reset(); }

  // The board's stream set up as Logger sets it up, short of the start words.
  sim::AnalogBoard& Board(const sim::AnalogBoardConfig& config, uint32_t transferSize, uint32_t divisor = 1000) {
    auto& board = AnalogBus::Add(config);
    client_ = std::make_unique<Client>(board);
    client_->Write(kRateDivisor, 4, divisor);
    client_->Write(kTransferSize, 4, transferSize);
    return board;
  }
  Client& C() { return *client_; }

  std::unique_ptr<Client> client_;
};

// The count bits of a counting-pattern word and its channel tag.
uint16_t CountOf(uint32_t word) { return static_cast<uint16_t>(word); }
unsigned TagOf(uint32_t word) { return word >> 20 & 7; }

// ---- start and stop -----------------------------------------------------------

TEST_F(DmaStreamTest, FlowsOnlyWhileTheDmaRunsAndTheSchemesStartConditionHolds) {
  struct Case {
    std::string name;
    sim::AnalogBoardConfig config;
    bool dmaStarted;
    // Register writes after the start words (offset, width, value).
    std::vector<std::array<uint32_t, 3>> then;
    bool flows;
  };
  const uint32_t word = ControlWord(4, false);
  const Case cases[] = {
      {"16-bit scheme", kBoard16, true, {}, true},
      {"16-bit, DMA not started", kBoard16, false, {}, false},
      {"16-bit, sequencer 0 not enabled", kBoard16, true, {{kEnable, 1, 2}}, false},
      {"16-bit, run bit clear", kBoard16, true, {{Control(0), 2, word}}, false},
      {"16-bit, the newer layout's bits do not start it", kBoard16, true,
       {{Control(0), 2, word}, {kEnable, 1, 0}, {kRunControl, 4, 0x10}, {Control(0), 4, word | 0x30000}}, false},
      {"32-bit scheme", kBoard32, true, {}, true},
      {"32-bit, DMA not started", kBoard32, false, {}, false},
      {"32-bit, RunControl bit 4 clear", kBoard32, true, {{kRunControl, 4, 0xEF}}, false},
      {"32-bit, sequencer 0 bit 16 clear", kBoard32, true, {{Control(0), 4, word | 0x20000}}, false},
      {"32-bit, the 16-bit scheme's bits do not start it", kBoard32, true,
       {{kRunControl, 4, 0}, {kEnable, 1, 1}, {Control(0), 4, word | 0x20001}}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AnalogBus::Reset();
    simclock::SetVirtual();
    auto& board = Board(k.config, 16);  // one scan of four channels
    DmaRead read(4);
    Queue(C(), read);
    if (k.dmaStarted) {
      ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
    }
    StartWords(C(), board, word);
    for (const auto& [offset, width, value] : k.then) C().Write(uint16_t(offset), uint8_t(width), value);
    simclock::AdvanceMicroseconds(10'000);
    EXPECT_EQ(Outcome(C(), read), k.flows ? 0u : 996u);
    EXPECT_EQ(board.DmaOverruns(), k.flows ? 100u * 4 - 4 - 8 : 0u);
  }
}

TEST_F(DmaStreamTest, StopWordsEndTheFlowAndStartWordsResumeItOnePeriodLater) {
  for (const auto& config : {kBoard16, kBoard32}) {
    AnalogBus::Reset();
    simclock::SetVirtual();
    auto& board = Board(config, 16);
    SCOPED_TRACE(Newer(board) ? "32-bit scheme" : "16-bit scheme");
    board.SetDmaCountingPattern(true);
    ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
    StartWords(C(), board, ControlWord(4, false));
    simclock::AdvanceMicroseconds(250);  // scans 0 and 1
    StopWords(C(), board);
    simclock::AdvanceMicroseconds(10'000);
    StartWords(C(), board, ControlWord(4, false));
    simclock::AdvanceMicroseconds(99);
    auto reads = Reads(3, 4);
    for (auto& r : reads) Queue(C(), r);
    EXPECT_EQ(Outcome(C(), reads[2]), 996u) << "a scan before one period of the new flow";
    simclock::AdvanceMicroseconds(1);
    for (unsigned i = 0; i < 3; ++i) {
      ASSERT_EQ(Outcome(C(), reads[i]), 0u);
      EXPECT_EQ(CountOf(reads[i].buffer[0]), 4 * i) << "scan " << i << " continues the stream";
    }
  }
}

TEST_F(DmaStreamTest, DmaStopCompletesPendingReadsWith995AndDropsWhatWaits) {
  auto& board = Board(kBoard16, 32);  // a transfer is two scans
  board.SetDmaCountingPattern(true);
  ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
  StartWords(C(), board, ControlWord(4, false));
  DmaRead a(8), b(8), after(8);
  Queue(C(), a);
  Queue(C(), b);
  simclock::AdvanceMicroseconds(100);  // one scan waits, short of a transfer
  ASSERT_TRUE(C().Dma(sim::DmaControlStop).ok);
  EXPECT_EQ(Outcome(C(), a), 995u);
  EXPECT_EQ(Outcome(C(), b), 995u);
  EXPECT_EQ(board.PendingDmaReads(), 0u);
  EXPECT_EQ(C().Dma(sim::DmaControlStop).error, 1229u);
  simclock::AdvanceMicroseconds(1000);
  EXPECT_EQ(board.DmaOverruns(), 0u) << "a stopped DMA makes nothing";

  // A new start streams from scan 0 again, with nothing left from before.
  ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
  Queue(C(), after);
  simclock::AdvanceMicroseconds(200);
  ASSERT_EQ(Outcome(C(), after), 0u);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(CountOf(after.buffer[i]), i);
  EXPECT_TRUE(board.ProtocolViolations().empty());
}

// ---- pacing --------------------------------------------------------------------

TEST_F(DmaStreamTest, ScansComeAtClockRateOverRateDivisorOnExactTicks) {
  struct Case {
    uint32_t clockRate, divisor;
    std::vector<int64_t> steps;   // clock advances, in ticks
    std::vector<size_t> scans;    // scans made after each
  };
  const Case cases[] = {
      // 10 MHz / 1000: a scan every 1000 ticks.
      {10'000'000, 1000, {999, 1, 10'000, 999}, {0, 1, 11, 11}},
      // 3 MHz / 7: a period of 70/3 ticks, scan k at the first tick at or
      // after 70k/3; 3000 periods later exactly 3000 more, however stepped.
      {3'000'000, 7, {23, 1, 23, 24, 70'000}, {0, 1, 1, 3, 3003}},
      // Divisor 0: the stream flows and makes nothing.
      {10'000'000, 0, {1'000'000}, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.clockRate) + "/" + std::to_string(k.divisor));
    AnalogBus::Reset();
    simclock::SetVirtual();
    // One scan of four channels fills no transfer of 0x100 bytes; with no
    // read the board holds two transfers (32 scans) and counts the rest.
    auto& board = Board({.clockRate = k.clockRate}, 0x100, k.divisor);
    ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
    StartWords(C(), board, ControlWord(4, false));
    for (size_t i = 0; i < k.steps.size(); ++i) {
      simclock::Advance(k.steps[i]);
      auto reads = Reads(2, 0x40);
      const size_t words = 4 * k.scans[i];
      const size_t held = std::min<size_t>(words, 2 * 0x40);
      EXPECT_EQ(board.DmaOverruns(), words - held) << "after step " << i;
    }
  }
}

// ---- words ----------------------------------------------------------------------

TEST_F(DmaStreamTest, ScansInterleaveTheSequencersChannelsWithTheirTagsRangesAndCounts) {
  struct Case {
    std::string name;
    unsigned channels;
    bool differential;
  };
  const Case cases[] = {
      {"single-ended 2", 2, false},  {"single-ended 14", 14, false}, {"single-ended 16", 16, false},
      {"differential 2", 2, true},   {"differential 8", 8, true},
  };
  // Channel n of sequencer s on range index kRanges[(n + 3s) % 7], each
  // input at (1 - 2s) x (100 + 10n + 1000 x differential) counts of it.
  constexpr std::array<unsigned, 7> kRanges{0, 1, 2, 3, 4, 5, 7};
  constexpr std::array<double, 8> kStep{0.00075,      0.0003125,     0.00015625, 0.000078125,
                                        0.0000390625, 0.00001953125, 0.0,        0.000625};
  auto rangeOf = [&](unsigned s, unsigned n) { return kRanges[(n + 3 * s) % 7]; };
  auto countOf = [](unsigned s, unsigned n, bool differential) {
    return (s == 0 ? 1 : -1) * int(100 + 10 * n + (differential ? 1000 : 0));
  };
  for (const auto& config : {kBoard16, kBoard32}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name + (config.registerMapId ? ", 32-bit scheme" : ", 16-bit scheme"));
      AnalogBus::Reset();
      simclock::SetVirtual();
      const unsigned columns = k.channels;  // both sequencers together
      auto& board = Board(config, 4 * columns * 3);  // three scans a transfer
      for (unsigned s = 0; s < 2; ++s) {
        uint32_t ranges = 0;
        for (unsigned n = 0; n < 8; ++n) {
          ranges |= rangeOf(s, n) << (4 * n);
          board.SetChannelVolts(s, n, countOf(s, n, false) * kStep[rangeOf(s, n)]);
          if (n < 4) board.SetDifferentialVolts(s, n, countOf(s, n, true) * kStep[rangeOf(s, n)]);
        }
        C().Write(ChannelRanges(s), 4, ranges);
      }
      DmaRead read(columns * 3);
      Queue(C(), read);
      ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
      StartWords(C(), board, ControlWord(k.channels, k.differential));
      simclock::AdvanceMicroseconds(300);
      ASSERT_EQ(Outcome(C(), read), 0u);
      for (unsigned i = 0; i < read.buffer.size(); ++i) {
        const unsigned column = i % columns, s = column % 2, n = column / 2;
        const uint32_t expected =
            (uint32_t(countOf(s, n, k.differential)) & 0xFFFF) | rangeOf(s, n) << 16 | n << 20;
        ASSERT_EQ(read.buffer[i], expected) << "word " << i;
      }
    }
  }
}

TEST_F(DmaStreamTest, ReadsFillOldestFirstWithExactlyTheirTransferSize) {
  auto& board = Board(kBoard16, 24);  // a scan of 4 words is 16 bytes
  board.SetDmaCountingPattern(true);
  auto reads = Reads(4, 8);  // 32 bytes of room each
  for (auto& r : reads) Queue(C(), r);
  ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
  StartWords(C(), board, ControlWord(4, false));
  simclock::AdvanceMicroseconds(400);  // 16 words: two transfers and a part
  for (unsigned i = 0; i < 2; ++i) {
    DWORD bytes = 0;
    ASSERT_EQ(Outcome(C(), reads[i], &bytes), 0u);
    EXPECT_EQ(bytes, 24u);
    for (unsigned w = 0; w < 6; ++w) EXPECT_EQ(CountOf(reads[i].buffer[w]), 6 * i + w);
    EXPECT_EQ(reads[i].buffer[6], 0xEEEEEEEE) << "a byte beyond the transfer";
  }
  EXPECT_EQ(Outcome(C(), reads[2]), 996u) << "4 words waiting are not a transfer";
  simclock::AdvanceMicroseconds(100);
  ASSERT_EQ(Outcome(C(), reads[2]), 0u);
  EXPECT_EQ(CountOf(reads[2].buffer[0]), 12u);
  EXPECT_EQ(board.PendingDmaReads(), 1u);
  EXPECT_EQ(board.DmaOverruns(), 0u);
}

TEST_F(DmaStreamTest, WordsBeyondTwoTransfersWithoutAReadAreDroppedAndCounted) {
  auto& board = Board(kBoard16, 16);  // a transfer is one scan
  board.SetDmaCountingPattern(true);
  ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
  StartWords(C(), board, ControlWord(4, false));
  DmaRead pending(4);
  Queue(C(), pending);
  simclock::AdvanceMicroseconds(500);  // 5 scans: one read, two held, two lost
  EXPECT_EQ(board.DmaOverruns(), 8u);
  auto reads = Reads(3, 4);
  for (auto& r : reads) Queue(C(), r);
  ASSERT_EQ(Outcome(C(), pending), 0u);
  EXPECT_EQ(CountOf(pending.buffer[0]), 0u);
  ASSERT_EQ(Outcome(C(), reads[0]), 0u);
  ASSERT_EQ(Outcome(C(), reads[1]), 0u);
  EXPECT_EQ(CountOf(reads[0].buffer[0]), 4u);
  EXPECT_EQ(CountOf(reads[1].buffer[0]), 8u);
  EXPECT_EQ(Outcome(C(), reads[2]), 996u);
  simclock::AdvanceMicroseconds(100);
  ASSERT_EQ(Outcome(C(), reads[2]), 0u);
  EXPECT_EQ(CountOf(reads[2].buffer[0]), 20u) << "the gap shows the 8 lost words";
  EXPECT_EQ(board.DmaOverruns(), 8u);
  ASSERT_TRUE(C().Dma(sim::DmaControlStop).ok);
  ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
  EXPECT_EQ(board.DmaOverruns(), 0u) << "a new start counts afresh";
}

TEST_F(DmaStreamTest, CountingPatternRunsOnUnbrokenAcrossManyReadsAndItsWrap) {
  auto& board = Board(kBoard32, 0xF00, 160);  // 16 channels at 62,500 scans a second
  board.SetDmaCountingPattern(true);
  constexpr unsigned kQueued = 4, kBuffers = 80;  // 76,800 words: the count wraps once
  auto reads = Reads(kQueued, 0xF00 / 4);
  for (auto& r : reads) Queue(C(), r);
  ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
  StartWords(C(), board, ControlWord(16, false));
  uint64_t expected = 0;
  for (unsigned done = 0; done < kBuffers;) {
    // Steps that do not line up with scans or buffers: 37 us.
    simclock::Advance(370);
    for (unsigned i = done % kQueued; Outcome(C(), reads[i]) == 0; i = done % kQueued) {
      for (uint32_t word : reads[i].buffer) {
        ASSERT_EQ(CountOf(word), uint16_t(expected)) << "word " << expected;
        ASSERT_EQ(TagOf(word), expected % 16 / 2) << "word " << expected;
        ++expected;
      }
      Queue(C(), reads[i]);
      ++done;
    }
  }
  EXPECT_EQ(board.DmaOverruns(), 0u);
}

// ---- read-driven pacing -----------------------------------------------------------

TEST_F(DmaStreamTest, ReadDrivenPaceFillsEachReadAsItIsQueued) {
  auto& board = Board(kBoard16, 0xF00);
  board.SetDmaCountingPattern(true);
  board.SetDmaPace(DmaPace::OnRead);
  DmaRead early(0xF00 / 4);
  Queue(C(), early);
  ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
  EXPECT_EQ(Outcome(C(), early), 996u) << "no start words yet";
  StartWords(C(), board, ControlWord(16, false));
  ASSERT_EQ(Outcome(C(), early), 0u) << "the waiting read, filled when the flow starts";
  uint64_t expected = 0;
  auto check = [&](const DmaRead& r) {
    for (uint32_t word : r.buffer) {
      ASSERT_EQ(CountOf(word), uint16_t(expected));
      ASSERT_EQ(TagOf(word), expected % 16 / 2);
      ++expected;
    }
  };
  check(early);
  // The clock stands still: every read completes as it is queued.
  for (int i = 0; i < 100; ++i) {
    DmaRead r(0xF00 / 4);
    Queue(C(), r);
    ASSERT_EQ(Outcome(C(), r), 0u) << "read " << i;
    check(r);
  }
  simclock::AdvanceMicroseconds(1'000'000);
  EXPECT_EQ(board.DmaOverruns(), 0u) << "the clock makes nothing at this pace";

  // Back on the clock, the stream goes on where it stood, one period later.
  board.SetDmaPace(DmaPace::Clock);
  DmaRead next(0xF00 / 4);
  Queue(C(), next);
  simclock::AdvanceMicroseconds(59 * 100);
  EXPECT_EQ(Outcome(C(), next), 996u);
  simclock::AdvanceMicroseconds(100);
  ASSERT_EQ(Outcome(C(), next), 0u);
  check(next);
  StopWords(C(), board);
  DmaRead stopped(0xF00 / 4);
  board.SetDmaPace(DmaPace::OnRead);
  Queue(C(), stopped);
  EXPECT_EQ(Outcome(C(), stopped), 996u) << "the stop words end the flow at this pace too";
}

// ---- real time -----------------------------------------------------------------------

// In real time the clock's stepper makes the scans, without any Advance, and
// the reads complete on it. The waits are bounded only as a watchdog; 32
// reads queued and two transfers held give the reader 1.36 s of slack for
// each 40 ms buffer, which holds on a machine many times slower or busier.
TEST(DmaStreamRealTime, TheStepperStreamsToTheReadsWithoutLoss) {
  AnalogBus::Reset();
  ASSERT_FALSE(simclock::IsVirtual());
  auto& board = AnalogBus::Add(kBoard32);
  board.SetDmaCountingPattern(true);
  Client c(board);
  c.Write(kRateDivisor, 4, 100'000);  // 100 scans a second
  c.Write(kTransferSize, 4, 0x100);   // 4 scans of 16 channels: 40 ms a transfer
  constexpr unsigned kQueued = 32, kBuffers = 40;
  auto reads = Reads(kQueued, 0x40);
  for (auto& r : reads) Queue(c, r);
  ASSERT_TRUE(c.Dma(sim::DmaControlStart).ok);
  StartWords(c, board, ControlWord(16, false));
  uint64_t expected = 0;
  for (unsigned done = 0; done < kBuffers; ++done) {
    DmaRead& r = reads[done % kQueued];
    ASSERT_EQ(WaitForSingleObject(r.o.ov.hEvent, 10'000), WAIT_OBJECT_0) << "no buffer within 10 s";
    ASSERT_TRUE(c.Finish(r.o).ok);
    for (uint32_t word : r.buffer) ASSERT_EQ(CountOf(word), uint16_t(expected++));
    ResetEvent(r.o.ov.hEvent);
    Queue(c, r);
  }
  EXPECT_EQ(board.DmaOverruns(), 0u);
  ASSERT_TRUE(c.Dma(sim::DmaControlStop).ok);
  AnalogBus::Reset();
}

// ---- threads -----------------------------------------------------------------------

// A reader thread keeps reads queued, as Logger's does, while the test's
// thread moves the clock: every word arrives once, in order, with no loss.
TEST_F(DmaStreamTest, ReaderThreadReceivesTheClockedStreamInOrder) {
  auto& board = Board(kBoard16, 0x100);  // 64 words: 4 scans of 16 channels
  board.SetDmaCountingPattern(true);
  constexpr unsigned kQueued = 3, kBuffers = 60;
  std::vector<uint32_t> received;
  std::atomic<bool> readerEnded{false};
  testsupport::Thread reader([&] {
    Client client(board);
    auto reads = Reads(kQueued, 0x40);  // cancelled, if still pending, while the handle is open
    for (auto& r : reads) Queue(client, r);
    for (unsigned done = 0; done < kBuffers; ++done) {
      DmaRead& r = reads[done % kQueued];
      const Reply reply = client.Finish(r.o);
      if (!reply.ok) {
        ADD_FAILURE() << "buffer " << done << " failed with " << reply.error;
        break;
      }
      received.insert(received.end(), r.buffer.begin(), r.buffer.end());
      if (done + kQueued < kBuffers) Queue(client, r);
    }
    readerEnded = true;
  });
  ASSERT_TRUE(C().Dma(sim::DmaControlStart).ok);
  StartWords(C(), board, ControlWord(16, false));
  for (unsigned made = 0; made < kBuffers && !readerEnded; ++made) {
    // The handshake: one transfer's time once the reader has a read for it,
    // or none once the reader has stopped.
    while (board.PendingDmaReads() == 0 && !readerEnded) std::this_thread::yield();
    simclock::AdvanceMicroseconds(400);
  }
  reader.join();
  ASSERT_EQ(received.size(), size_t{kBuffers * 0x40});
  for (uint32_t i = 0; i < received.size(); ++i) ASSERT_EQ(CountOf(received[i]), uint16_t(i)) << "word " << i;
  EXPECT_EQ(board.DmaOverruns(), 0u);
}

}  // namespace
