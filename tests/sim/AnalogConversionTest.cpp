// Conversions started by SequencerControl writes: the 16-bit map's one-late
// FIFO, the 32-bit maps' paced single converter, volts to counts, scripted
// words and serial stamping.
#include "tests/sim/AnalogClient.h"
#include "sim/analog/AnalogBoardModel.h"

#include <cmath>

using namespace simtest;
using sim::AnalogBus;

namespace {

// Bit 11 of a control word selects single-ended inputs; clearing it, as the differential scan
// does, selects differential pairs.
constexpr uint32_t kSingleEnded = 0x800;

// Builds a conversion command from base. It clears 0x73A0, which is the 3-bit channel field at bit
// 12, the 3-bit range field at bit 7 and bit 5, and then puts in the new channel and range. With
// bit 5 clear, each write starts a conversion.
uint32_t Command(uint32_t base, unsigned channelField, unsigned range) {
  return (base & ~0x73A0u) | channelField << 12 | range << 7;
}

// Packs an expected FIFO word: the count's low 16 bits in two's complement, so -1 gives 0xFFFF,
// the range at bit 16 and the channel at bit 20.
uint32_t Sample(int count, unsigned range, unsigned channel) {
  return (static_cast<uint32_t>(count) & 0xFFFF) | range << 16 | channel << 20;
}

// Spins on the performance counter, as the 32-bit scan paces its commands.
void Spin(uint32_t microseconds) {
  // Busy-waits rather than sleeping, so the pause is at least the requested time and not much
  // more. For example, a 10 MHz counter and 15 us give 150 ticks.
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const double ticks = static_cast<double>(frequency.QuadPart) * microseconds / 1e6;
  do {
    QueryPerformanceCounter(&now);
  } while (static_cast<double>(now.QuadPart - start.QuadPart) < ticks);
}

// ---- the 16-bit map --------------------------------------------------------------------

// The 16-bit immediate scan of one sequencer: clear, 8 channel commands and 7
// repeats of the last, then 15 FIFO reads.
std::vector<uint32_t> Scan16(Client& client, unsigned s, unsigned range) {
  const uint16_t control = 0x38 + 4 * s;
  // Writing the FIFO data register clears that FIFO, so the scan starts from an empty one.
  client.Write(0x30 + 4 * s, 4, 0);
  // Bit 5 is dropped so that every command converts, even if the control register was left in
  // clocked mode.
  const uint32_t base = client.Read(control, 2) & ~0x20u;
  // For i from 0 to 7, std::min gives channels 0 to 7; commands 8 to 14 all repeat channel 7.
  for (unsigned i = 0; i < 15; ++i) client.Write(control, 2, Command(base, std::min(i, 7u), range));
  return client.ReadBlock32(0x30 + 4 * s, 15);
}

TEST_F(AnalogBusTest, Map16DeliversEachResultOneCommandLate) {
  auto& board = AnalogBus::Add({.deviceId = 0x1100});
  ASSERT_EQ(board.Layout(), sim::RegisterLayout::Qel16);
  Client client(board);
  for (unsigned s = 0; s < 2; ++s) {
    for (unsigned ch = 0; ch < 8; ++ch) board.SetChannelVolts(s, ch, 0.1 * (ch + 1) + s);
  }
  client.Write(0x38, 2, 0xFCEE);  // clocked: no conversion
  client.Write(0x3C, 2, 0xFCEE);
  EXPECT_EQ(board.ConversionCount(), 0u);

  for (unsigned s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const std::vector<uint32_t> words = Scan16(client, s, 1);
    // Each result arrives one command late, so the first read gets the stale word.
    EXPECT_EQ(words[0], sim::StaleWord);
    std::vector<uint32_t> expected, firstEight(words.begin(), words.begin() + 8);
    for (unsigned ch = 0; ch < 8; ++ch) {
      // For example, sequencer 0, channel 0 at range 1 gives 0.1 / 0.0003125 = 320 counts.
      expected.push_back(Sample(static_cast<int>(std::lround((0.1 * (ch + 1) + s) / 0.0003125)), 1, ch));
    }
    EXPECT_EQ(std::vector<uint32_t>(words.begin() + 1, words.begin() + 9), expected);
    // This guards against a FIFO that returns results in place: that would make words 0 to 7 match
    // the channel list.
    EXPECT_NE(firstEight, expected) << "words 1 to 8 must not pass for the channels";
    for (unsigned i = 9; i < 15; ++i) EXPECT_EQ(words[i], expected[7]);
  }
  EXPECT_TRUE(board.Fifo(0).empty());
  // Two sequencers each ran 15 commands, so 30 conversions.
  EXPECT_EQ(board.ConversionCount(), 30u);
}

TEST_F(AnalogBusTest, Map16StampedScanShowsWhichCommandEachWordCameFrom) {
  auto& board = AnalogBus::Add({.deviceId = 0x8259});
  board.SetSerialStamping(true);
  Client client(board);
  const std::vector<uint32_t> first = Scan16(client, 0, 0);
  const std::vector<uint32_t> second = Scan16(client, 0, 0);  // cleared in between: stale again
  for (const auto* words : {&first, &second}) {
    EXPECT_EQ((*words)[0], sim::StaleWord);
    // The serial is in bits 23 and up. The first scan's 15 commands take serials 1 to 15, so word
    // k carries serial k. The second scan's word 1 carries serial 16.
    const uint32_t firstSerial = words == &first ? 1 : 16;
    for (uint32_t k = 1; k < 15; ++k) EXPECT_EQ((*words)[k] >> 23, firstSerial + k - 1) << k;
  }
}

TEST_F(AnalogBusTest, Map16DifferentialScanTakesEveryOtherWord) {
  auto& board = AnalogBus::Add({.deviceId = 0x1100});
  Client client(board);
  for (unsigned j = 0; j < 4; ++j) board.SetDifferentialVolts(0, j, -1.0 * (j + 1));
  // The control word is 0xFCEE with only the single-ended bit cleared.
  client.Write(0x38, 2, 0xFCEE & ~kSingleEnded);
  const std::vector<uint32_t> words = Scan16(client, 0, 0);
  for (unsigned j = 0; j < 4; ++j) {
    // Input j appears at word 1 + 2j. For example, j = 0 gives -1.0 / 0.00075 = -1333.33, which
    // rounds to -1333.
    EXPECT_EQ(words[1 + 2 * j], Sample(static_cast<int>(std::lround(-1.0 * (j + 1) / 0.00075)), 0, j)) << j;
  }
}

// ---- the 32-bit maps ----------------------------------------------------------------------

TEST_F(AnalogBusTest, Map32CommandsPacedByTheConversionTimeAllLandInSequencer0) {
  auto& board = AnalogBus::Add({.deviceId = 0x805A, .registerMapId = 0x00010000});
  ASSERT_EQ(board.Layout(), sim::RegisterLayout::Pelmar32);
  Client client(board);
  for (unsigned ch = 0; ch < 8; ++ch) {
    board.SetChannelVolts(0, ch, 0.01 * ch);
    board.SetChannelVolts(1, ch, -0.01 * ch);
  }
  // The upper half is set to 0x3; the low half is rebuilt for each command by Command.
  const uint32_t base = client.Read(0x38, 4) | 0x30000;
  std::vector<uint32_t> expected;
  for (unsigned s = 0; s < 2; ++s) {
    for (unsigned ch = 0; ch < 8; ++ch) {
      client.Write(0x38 + 4 * s, 4, Command(base, ch, 2));
      // The 15 us wait keeps the next command from starting before the current conversion
      // finishes.
      Spin(15);
      expected.push_back(Sample(static_cast<int>(std::lround((s ? -0.01 : 0.01) * ch / 0.00015625)), 2, ch));
    }
  }
  // Commands written to both control registers land in sequencer 0's FIFO: 16 words there and none
  // in sequencer 1's.
  EXPECT_EQ(client.Read(0x28, 4), 16u);
  EXPECT_EQ(client.Read(0x2C, 4), 0u);
  EXPECT_EQ(client.ReadBlock32(0x30, 16), expected);
}

// On the virtual clock, so that "sooner" is a matter of ticks, not of how
// fast the machine sends the commands.
TEST_F(AnalogBusTest, Map32CommandSoonerThanTheConversionTimeDiscardsTheOneInProgress) {
  constexpr uint32_t kConversionUs = 100'000;
  // 100,000 us at 10 ticks per microsecond is 1,000,000 ticks. Each step is 999,999 ticks, so
  // every new command arrives one tick too soon.
  constexpr int64_t kConversionTicks = kConversionUs * 10;  // at the clock's 10 MHz
  winsim::clock::SetVirtual();
  auto& board = AnalogBus::Add({.deviceId = 0x805C, .conversionTimeUs = kConversionUs});
  board.SetSerialStamping(true);
  Client client(board);
  const uint32_t base = (client.Read(0x38, 4) | 0x30000) & ~0x73A0u;
  // Each command one tick short of the conversion time after the last.
  for (unsigned ch = 0; ch < 4; ++ch) {
    if (ch != 0) winsim::clock::Advance(kConversionTicks - 1);
    client.Write(0x38, 4, Command(base, ch, 0));
  }
  EXPECT_EQ(client.Read(0x28, 4), 0u);
  winsim::clock::Advance(kConversionTicks - 1);
  EXPECT_TRUE(board.Fifo(0).empty()) << "the last conversion completed early";
  // The last conversion finishes exactly 1,000,000 ticks after its command. Its word carries
  // serial 4, because the three discarded conversions still used serials 1 to 3.
  winsim::clock::Advance(1);
  const std::vector<uint32_t> fifo = board.Fifo(0);
  ASSERT_EQ(fifo.size(), 1u);
  EXPECT_EQ(fifo[0], Sample(0, 0, 3) | 4u << 23) << "only the last command's conversion completes";
  EXPECT_EQ(board.ConversionCount(), 4u);
}

// The conversion time in counter ticks, rounded halves to even as the client
// rounds its pacing interval, so both agree to the tick on any counter
// frequency (the stand-in's own, 10 MHz, never produces a half).
TEST(AnalogConversionTime, TicksRoundHalvesToEven) {
  struct Case {
    int64_t frequency;
    uint32_t microseconds;
    int64_t ticks;
  };
  // Worked cases: 100 kHz × 15 us = 1.5, which rounds to 2; × 25 us = 2.5, which rounds to 2; × 35
  // us = 3.5, which rounds to 4. Also 1.1 MHz × 15 us = 16.5, which rounds to 16.
  const Case cases[] = {
      {10'000'000, 15, 150}, {100'000, 15, 2}, {100'000, 25, 2},    {100'000, 35, 4},
      {300'000, 5, 2},       {3'579'545, 15, 54}, {1'100'000, 15, 16}, {2'000'000, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::detail::ConversionTicks(c.frequency, c.microseconds), c.ticks)
        << c.frequency << " Hz, " << c.microseconds << " us";
  }
}

// ---- conversion results -------------------------------------------------------------------

TEST_F(AnalogBusTest, VoltsBecomeRoundedClampedCounts) {
  struct Case {
    unsigned range;
    double volts;
    int count;
  };
  // Each count is volts divided by the range's step, rounded and clamped to 16 bits. For example,
  // range 5 at -0.5 V gives -0.5 / 0.00001953125 = -25600. Range 6 always gives 0, and so does
  // NaN.
  const Case cases[] = {
      {0, 1.0, 1333},      {0, 24.6, 32767},   {0, -30.0, -32768}, {1, 0.000234375, 1},  {1, -0.000234375, -1},
      {2, 5.12, 32767},    {3, -2.56, -32768}, {4, 0.00001, 0},    {5, 0.64, 32767},     {5, -0.5, -25600},
      {6, 3.0, 0},         {7, 20.48, 32767},  {7, -1.0, -1600},   {7, std::nan(""), 0},
  };
  // A conversion time of 0 lets the word be read straight after the command.
  auto& board = AnalogBus::Add({.deviceId = 0x805D, .conversionTimeUs = 0});
  Client client(board);
  for (const Case& c : cases) {
    board.SetChannelVolts(1, 5, c.volts);
    client.Write(0x3C, 4, Command(kSingleEnded, 5, c.range));
    EXPECT_EQ(client.Read(0x30, 4), Sample(c.count, c.range, 5)) << c.range << " " << c.volts;
  }
}

TEST_F(AnalogBusTest, ScriptedWordsReplaceTheNextConversionsOfTheirSequencer) {
  auto& board = AnalogBus::Add({.deviceId = 0x805C, .conversionTimeUs = 0});
  board.SetSerialStamping(true);
  board.ScriptConversions(1, {0x80000000, 0x7FFFFFFF});
  board.SetChannelVolts(0, 0, 0.00075);
  board.SetChannelVolts(1, 0, -0.00075);
  Client client(board);
  const uint32_t command = Command(kSingleEnded, 0, 0);
  std::vector<uint32_t> words;
  // Every word is read from 0x30, because the 32-bit map puts both sequencers' results in
  // sequencer 0's FIFO.
  for (uint16_t control : {0x38, 0x3C, 0x3C, 0x3C}) {
    client.Write(control, 4, command);
    words.push_back(client.Read(0x30, 4));
  }
  // Scripted words appear unstamped and unchanged. The final word carries serial 4, so each
  // scripted conversion still used a serial.
  EXPECT_EQ(words, std::vector<uint32_t>({Sample(1, 0, 0) | 1u << 23, 0x80000000, 0x7FFFFFFF,
                                          Sample(-1, 0, 0) | 4u << 23}));
}

TEST_F(AnalogBusTest, SixteenBitControlWriteOnA32BitMapKeepsTheUpperHalf) {
  auto& board = AnalogBus::Add({.deviceId = 0x805C, .conversionTimeUs = 0});
  Client client(board);
  client.Write(0x38, 4, 0x00030000 | 0xFCEE);
  // This 16-bit write replaces only the low half, leaving 0x3 in the upper half.
  client.Write(0x38, 2, Command(kSingleEnded, 2, 3));  // bit 5 clear: converts
  EXPECT_EQ(client.Read(0x38, 4), 0x00030000 | Command(kSingleEnded, 2, 3));
  EXPECT_EQ(client.Read(0x30, 4), Sample(0, 3, 2));
  // Each offset gets a different value, so a write landing on another register would show up when
  // it is read back.
  for (uint16_t offset : {0x10, 0x14, 0x18, 0x1C}) {
    client.Write(offset, 4, 0x33333333u + offset);
    EXPECT_EQ(client.Read(offset, 4), 0x33333333u + offset);
  }
}

}  // namespace
