// Immediate readings and scans: the exact commands and FIFO reads of each
// register map, which word of the board's output lands in which position,
// the range words written before every scan, and what the outputs hold after
// each kind of failure.
//
// Every input of a board gets its own voltage, an exact multiple of the
// range-3 step, so a word in the wrong position (or from a conversion that
// is one command off) shows as a wrong count or channel tag.
#include <algorithm>
#include <functional>
#include <thread>

#include "tests/veyra/AdcTestSupport.h"
#include "tests/support/TestThread.h"

namespace {

using namespace adctest;

constexpr uint32_t Keep = 0xFFFFFFFF;   // range code -1: keep the registers' ranges
constexpr uint32_t Range3 = 0xBD32E142;  // the four-byte code of range index 3
constexpr double Step3 = 0.000078125;   // volts per count at range index 3

int SingleEndedCount(unsigned s, unsigned c) { return 1000 * int(8 * s + c) - 7500; }
int DifferentialCount(unsigned s, unsigned j) { return 11111 - 700 * int(4 * s + j); }

void SetDistinctVolts(sim::AnalogBoard& board) {
  for (unsigned s = 0; s < 2; ++s) {
    for (unsigned c = 0; c < 8; ++c) board.SetChannelVolts(s, c, SingleEndedCount(s, c) * Step3);
    for (unsigned j = 0; j < 4; ++j) board.SetDifferentialVolts(s, j, DifferentialCount(s, j) * Step3);
  }
}

// The word the board delivers for a conversion.
uint32_t Word(int count, unsigned range, unsigned channel) {
  return uint32_t(uint16_t(count)) | range << 16 | channel << 20;
}

// The scan result the distinct volts give at range 3 for `rows` rows; rows
// not scanned keep `untouched`.
std::vector<uint32_t> ExpectedScan(bool singleEnded, unsigned rows, uint32_t untouched = 0x5A5A5A5A) {
  std::vector<uint32_t> raw(16, untouched);
  for (unsigned s = 0; s < rows; ++s) {
    for (unsigned c = 0; c < 8; ++c) {
      if (singleEnded) {
        raw[8 * s + c] = Word(SingleEndedCount(s, c), 3, c);
      } else {
        raw[8 * s + c] = c < 4 ? Word(DifferentialCount(s, c), 3, c) : RawNoSample;
      }
    }
  }
  return raw;
}

uint32_t RangeOf(uint32_t rangeWord, unsigned c) { return (rangeWord >> (4 * c)) & 7; }

std::vector<Sent> RangeWrites(uint32_t word0, uint32_t word1) {
  return {W32(ChannelRanges(0), word0), W32(ChannelRanges(1), word1)};
}
std::vector<Sent> RangeReadsAndWrites(uint32_t word0, uint32_t word1) {
  return std::vector<Sent>{R32(ChannelRanges(0)), R32(ChannelRanges(1))} + RangeWrites(word0, word1);
}

// One sequencer of a 16-bit-map scan: `base` is the control word as read
// with bits 5, 7-9 and 12-14 cleared. The board pipelines its conversions,
// so channel 7 is commanded eight times to push every result out.
std::vector<Sent> Row16(unsigned s, uint32_t base, uint32_t rangeWord) {
  std::vector<Sent> sent{W32(FIFOData(s), 0), R16(SequencerControl(s))};
  for (unsigned n = 0; n < 15; ++n) {
    const unsigned c = n < 8 ? n : 7;
    sent.push_back(W16(SequencerControl(s), base | c << 12 | RangeOf(rangeWord, c) << 7));
  }
  for (unsigned n = 0; n < 15; ++n) sent.push_back(R32(FIFOData(s)));
  sent.push_back(W32(FIFOData(s), 0));
  return sent;
}

// The locked part of a 32-bit-map scan: `base` is sequencer 0's control word
// as read, with bits 16 and 17 set and 5, 7-9 and 12-14 cleared. The FIFO may
// be drained by single reads or one block read (see Drained below).
std::vector<Sent> Scan32(uint32_t base, unsigned rows, bool singleEnded, const uint32_t (&rangeWords)[2],
                         bool drained = true) {
  std::vector<Sent> sent{R32(SequencerControl(0)), W32(RateDivisor(0), 0), W32(FIFOData(0), 0)};
  const unsigned conversions = singleEnded ? 8 : 4;
  for (unsigned r = 0; r < rows; ++r) {
    for (unsigned c = 0; c < conversions; ++c) {
      sent.push_back(W32(SequencerControl(r), base | c << (singleEnded ? 12 : 13) | RangeOf(rangeWords[r], c) << 7));
    }
  }
  sent.push_back(R32(FIFOCount(0)));
  if (drained) sent.push_back({ReadBlock, FIFOData(0), 4, 0, rows * conversions});
  return sent;
}

// The log with each run of single 32-bit FIFO 0 reads shown as one block read
// of that many words: both drain the FIFO alike.
std::vector<Sent> Drained(const sim::AnalogBoard& board) {
  std::vector<Sent> out;
  for (const Sent& s : SentTo(board)) {
    if (s == R32(FIFOData(0))) {
      if (!out.empty() && out.back().code == ReadBlock && out.back().offset == FIFOData(0)) {
        ++out.back().count;
      } else {
        out.push_back({ReadBlock, FIFOData(0), 4, 0, 1});
      }
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<uint32_t> ScanRaw(const VeyraLib& lib, uint64_t iBoard, uint32_t rangeCode, uint32_t& result) {
  std::vector<uint32_t> raw(16, 0x5A5A5A5A);
  result = lib.ADC_GetImmediateScanRaw(iBoard, raw.data(), rangeCode);
  return raw;
}

class AdcImmediate : public AdcTest {};

// Both input modes on the 16-bit map: the commands, 33 requests per
// sequencer, and the second to ninth word read (single-ended) or the second,
// fourth, sixth and eighth (differential) as the row.
TEST_F(AdcImmediate, SixteenBitScan) {
  sim::AnalogBoard& board = Board(Qel);
  SetDistinctVolts(board);
  for (const auto& mode : {std::pair{0xFCEEu, 0x8C4Eu}, std::pair{0xF4EEu, 0x844Eu}}) {
    const auto [control, base] = mode;
    const bool singleEnded = control & 0x800;
    SCOPED_TRACE(singleEnded ? "single-ended" : "differential");
    board.SetRegister(SequencerControl(0), 2, control);
    board.SetRegister(SequencerControl(1), 2, control);
    ClearLogs();

    uint32_t result = 0;
    EXPECT_EQ(ScanRaw(lib, Qel, 3, result), ExpectedScan(singleEnded, 2));
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(SentTo(board),
              RangeWrites(0x33333333, 0x33333333) + Row16(0, base, 0x33333333) + Row16(1, base, 0x33333333));
    // The range writes take no lock; each sequencer's scan runs under its own.
    EXPECT_EQ(Priorities(board), Repeat(2, Normal) + Repeat(66, TimeCritical));
    EXPECT_EQ(board.Fifo(0), std::vector<uint32_t>{});

    // The volts form gives the same positions; no sample reads as NaN.
    double volts[16];
    EXPECT_EQ(lib.ADC_GetImmediateScanV(Qel, volts, Range3), 0u);
    const std::vector<uint32_t> expected = ExpectedScan(singleEnded, 2);
    for (unsigned n = 0; n < 16; ++n) {
      if (expected[n] == RawNoSample) {
        EXPECT_EQ(Bits(volts[n]), NaNBits) << n;
      } else {
        EXPECT_DOUBLE_EQ(volts[n], int16_t(expected[n]) * Step3) << n;
      }
    }
  }
}

// A single reading scans the whole board (68 requests, 70 with the ranges
// read first) and picks its channel's word.
TEST_F(AdcImmediate, SixteenBitSingleReadings) {
  sim::AnalogBoard& board = Board(Qel);
  SetDistinctVolts(board);
  const std::vector<Sent> scan = Row16(0, 0x8C4E, 0x33333333) + Row16(1, 0x8C4E, 0x33333333);
  for (unsigned s = 0; s < 2; ++s) {
    for (unsigned c = 0; c < 8; ++c) {
      SCOPED_TRACE(testing::Message() << "sequencer " << s << " channel " << c);
      ClearLogs();
      uint32_t raw = 0x5A5A5A5A;
      EXPECT_EQ(lib.ADC_GetImmediateRaw(Qel, s, &raw, c, 3), 0u);
      EXPECT_EQ(raw, Word(SingleEndedCount(s, c), 3, c));
      EXPECT_EQ(SentTo(board), RangeWrites(0x33333333, 0x33333333) + scan);

      double v = 0;
      EXPECT_EQ(lib.ADC_GetImmediateV(Qel, s, &v, c, Range3), 0u);
      EXPECT_DOUBLE_EQ(v, SingleEndedCount(s, c) * Step3);
    }
  }
  ClearLogs();
  board.SetRegister(ChannelRanges(0), 4, 0x33333333);
  board.SetRegister(ChannelRanges(1), 4, 0x33333333);
  uint32_t raw = 0;
  EXPECT_EQ(lib.ADC_GetImmediateRaw(Qel, 1, &raw, 2, Keep), 0u);
  EXPECT_EQ(raw, Word(SingleEndedCount(1, 2), 3, 2));
  EXPECT_EQ(SentTo(board), RangeReadsAndWrites(0x33333333, 0x33333333) + scan);
}

// Range code -1 writes each register back as read, and only the low three
// bits of a nibble reach the command's range field: a nibble of 8-15 must
// not set bit 10.
TEST_F(AdcImmediate, KeptRangesAreWrittenBackAndMasked) {
  const uint32_t ranges[2] = {0x89ABCDEF, 0xFFFFFFFF};
  struct {
    uint64_t board;
    std::vector<Sent> scan;
  } maps[] = {
      {Qel, Row16(0, 0x884E, ranges[0]) + Row16(1, 0x884E, ranges[1])},
      {Pelmar, Scan32(0x3884E, 2, true, ranges)},
  };
  for (const auto& m : maps) {
    SCOPED_TRACE(testing::Message() << "board " << m.board);
    sim::AnalogBoard& board = Board(m.board);
    for (unsigned s = 0; s < 2; ++s) {
      board.SetRegister(SequencerControl(s), 4, 0xF8EE);  // bit 10 clear
      board.SetRegister(ChannelRanges(s), 4, ranges[s]);
    }
    ClearLogs();
    uint32_t result = 1;
    const std::vector<uint32_t> raw = ScanRaw(lib, m.board, Keep, result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(m.board == Qel ? SentTo(board) : Drained(board), RangeReadsAndWrites(ranges[0], ranges[1]) + m.scan);
    EXPECT_EQ(board.Register(ChannelRanges(0), 4), ranges[0]);
    EXPECT_EQ(board.Register(ChannelRanges(1), 4), ranges[1]);
    for (unsigned n = 0; n < 16; ++n) {
      EXPECT_EQ((raw[n] >> 16) & 7, RangeOf(ranges[n / 8], n % 8)) << "position " << n;
      EXPECT_EQ((raw[n] >> 20) & 7, n % 8) << "position " << n;
    }
  }
}

// A failed read of a range register ends the call with its error: no range
// is written, nothing is scanned and the output is untouched.
TEST_F(AdcImmediate, FailedRangeReadScansNothing) {
  const struct {
    uint64_t board;
    uint16_t failing;
    DWORD error;
    std::vector<Sent> sent;
  } cases[] = {
      {Qel, ChannelRanges(0), 1167, {R32(ChannelRanges(0))}},
      {Qel, ChannelRanges(1), 1168, {R32(ChannelRanges(0)), R32(ChannelRanges(1))}},
      {Pelmar, ChannelRanges(1), 1167, {R32(ChannelRanges(0)), R32(ChannelRanges(1))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "board " << c.board << " register " << c.failing);
    sim::AnalogBoard& board = Board(c.board);
    board.ClearFaults();
    board.AddFault({.code = Read, .offset = c.failing, .action = sim::Fault::Action::Fail, .error = c.error});
    ClearLogs();
    uint32_t result = 0;
    EXPECT_EQ(ScanRaw(lib, c.board, Keep, result), std::vector<uint32_t>(16, 0x5A5A5A5A));
    EXPECT_EQ(result, c.error);
    EXPECT_EQ(SentTo(board), c.sent);

    ClearLogs();
    uint32_t raw = 0x5A5A5A5A;
    EXPECT_EQ(lib.ADC_GetImmediateRaw(c.board, 0, &raw, 0, Keep), c.error);
    EXPECT_EQ(raw, 0u);
    EXPECT_EQ(SentTo(board), c.sent);
  }
}

// The 32-bit maps: sequencer 0's control word picks the mode for every row,
// all results come from sequencer 0's FIFO, which the scan empties first, and
// the scan leaves sequencer 0's clock stopped. Brisk scans one row and
// leaves positions 8-15 alone.
TEST_F(AdcImmediate, ThirtyTwoBitScan) {
  const uint32_t threes[2] = {0x33333333, 0x33333333};
  for (uint64_t map : {Pelmar, Brisk}) {
    const unsigned rows = map == Pelmar ? 2 : 1;
    sim::AnalogBoard& board = Board(map);
    SetDistinctVolts(board);
    for (const auto& mode : {std::pair{0xFCEEu, 0x38C4Eu}, std::pair{0xF4EEu, 0x3844Eu}}) {
      const auto [control, base] = mode;
      const bool singleEnded = control & 0x800;
      SCOPED_TRACE(testing::Message() << (map == Pelmar ? "Pelmar " : "Brisk ")
                                      << (singleEnded ? "single-ended" : "differential"));
      board.SetRegister(SequencerControl(0), 4, control);
      board.SetRegister(SequencerControl(1), 4, control ^ 0x800);  // not looked at
      board.SetRegister(RateDivisor(0), 4, 160);
      board.SetRegister(RateDivisor(1), 4, 160);
      board.PushFifo(0, {Word(1234, 3, 5)});  // left over from earlier work
      ClearLogs();

      uint32_t result = 1;
      EXPECT_EQ(ScanRaw(lib, map, 3, result), ExpectedScan(singleEnded, rows));
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(Drained(board), RangeWrites(0x33333333, 0x33333333) + Scan32(base, rows, singleEnded, threes));
      // Only the range writes run outside the board's locks.
      const size_t requests = board.Log().size();
      EXPECT_EQ(Priorities(board), Repeat(2, Normal) + Repeat(requests - 2, TimeCritical));

      double hz = 7.0;
      EXPECT_EQ(lib.ADC_GetRate(map, 0, &hz), 0u);
      EXPECT_EQ(hz, 0.0) << "sequencer 0's clock runs again";
      EXPECT_EQ(board.Register(RateDivisor(1), 4), 160u);

      double volts[16];
      std::fill(std::begin(volts), std::end(volts), 123.0);
      EXPECT_EQ(lib.ADC_GetImmediateScanV(map, volts, 3), 0u);
      const std::vector<uint32_t> expected = ExpectedScan(singleEnded, rows);
      for (unsigned n = 0; n < 16; ++n) {
        if (n >= 8 * rows) {
          EXPECT_EQ(volts[n], 123.0) << n;
        } else if (expected[n] == RawNoSample) {
          EXPECT_EQ(Bits(volts[n]), NaNBits) << n;
        } else {
          EXPECT_DOUBLE_EQ(volts[n], int16_t(expected[n]) * Step3) << n;
        }
      }
      for (unsigned s = 0; s < rows; ++s) {
        for (unsigned c = 0; c < 8; ++c) {
          uint32_t raw = 0x5A5A5A5A;
          EXPECT_EQ(lib.ADC_GetImmediateRaw(map, s, &raw, c, 3), 0u);
          EXPECT_EQ(raw, expected[8 * s + c]) << "sequencer " << s << " channel " << c;
        }
      }
    }
  }
}

// Argument checks and the sequencer that a one-row scan does not cover: no
// request reaches any board, and each output holds what it must.
TEST_F(AdcImmediate, RefusedBeforeAnyRequest) {
  const uint64_t NoBoard = BoardCount;
  auto raw = [](uint64_t iBoard, uint32_t s, uint32_t ch, uint32_t code, uint32_t stored) {
    return [=](const VeyraLib& l) {
      uint32_t word = 0x5A5A5A5A;
      const uint32_t r = l.ADC_GetImmediateRaw(iBoard, s, &word, ch, code);
      EXPECT_EQ(word, stored);
      return r;
    };
  };
  auto volts = [](uint64_t iBoard, uint32_t s, uint32_t ch, uint32_t code) {
    return [=](const VeyraLib& l) {
      double v = 7.0;
      const uint32_t r = l.ADC_GetImmediateV(iBoard, s, &v, ch, code);
      EXPECT_EQ(Bits(v), NaNBits);
      return r;
    };
  };
  auto scanRaw = [](uint64_t iBoard, uint32_t code) {
    return [=](const VeyraLib& l) {
      uint32_t result = 0;
      EXPECT_EQ(ScanRaw(l, iBoard, code, result), std::vector<uint32_t>(16, 0x5A5A5A5A));
      return result;
    };
  };
  auto scanV = [](uint64_t iBoard, uint32_t code, unsigned presetNaNs) {
    return [=](const VeyraLib& l) {
      double v[16];
      std::fill(std::begin(v), std::end(v), 7.0);
      const uint32_t r = l.ADC_GetImmediateScanV(iBoard, v, code);
      for (unsigned n = 0; n < 16; ++n) EXPECT_EQ(Bits(v[n]), n < presetNaNs ? NaNBits : Bits(7.0)) << n;
      return r;
    };
  };
  const struct {
    const char* name;
    std::function<uint32_t(const VeyraLib&)> call;
    uint32_t result;
  } cases[] = {
      {"Raw: Ch 8 stores 0", raw(Qel, 0, 8, 3, 0), 1413},
      {"Raw: sequencer 2 leaves the output", raw(Qel, 2, 0, 3, 0x5A5A5A5A), 1413},
      {"Raw: bad board leaves the output", raw(NoBoard, 0, 0, 3, 0x5A5A5A5A), 1413},
      {"Raw: code 6", raw(Pelmar, 1, 0, 6, 0), 87},
      {"Raw: Brisk sequencer 1 has no reading", raw(Brisk, 1, 0, 3, 0), 50},
      {"Raw: Brisk sequencer 1, Ch tested first", raw(Brisk, 1, 8, 3, 0), 1413},
      {"Raw: Brisk sequencer 1, before the code", raw(Brisk, 1, 0, 6, 0), 50},
      {"V: bad board", volts(NoBoard, 0, 0, 3), 1413},
      {"V: board index in the high word", volts(Qel | 0x100000000, 0, 0, 3), 1413},
      {"V: sequencer 2", volts(Qel, 2, 0, 3), 1413},
      {"V: Ch 8", volts(Pelmar, 0, 8, 3), 1413},
      {"V: code 6", volts(Qel, 0, 0, 6), 87},
      {"V: Brisk sequencer 1", volts(Brisk, 1, 0, Keep), 50},
      {"ScanRaw: code 6", scanRaw(Qel, 6), 87},
      {"ScanRaw: code 8", scanRaw(Pelmar, 8), 87},
      {"ScanRaw: bad board", scanRaw(NoBoard, 3), 1413},
      {"ScanV: bad board", scanV(NoBoard, 3, 0), 1413},
      {"ScanV: code 6, both rows NaN", scanV(Qel, 6, 16), 87},
      {"ScanV: code 6, Brisk's row NaN", scanV(Brisk, 6, 8), 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLogs();
    EXPECT_EQ(c.call(lib), c.result);
    EXPECT_EQ(RequestsOnAllBoards(), 0u);
  }
}

// Outputs on a page that ends where the call must stop writing.
TEST_F(AdcImmediate, CallerMemory) {
  PageEdge edge;
  const uint32_t fours[2] = {0x44444444, 0x44444444};
  struct {
    const char* name;
    uint64_t board;
    std::function<uint32_t()> call;
    uint32_t result;
    std::vector<Sent> sent;  // as Drained() shows it
  } cases[] = {
      {"Raw unmapped", Qel, [&] { return lib.ADC_GetImmediateRaw(Qel, 0, edge.Unmapped<uint32_t>(), 0, 4); }, 487,
       {}},
      {"V unmapped", Pelmar, [&] { return lib.ADC_GetImmediateV(Pelmar, 0, edge.Unmapped<double>(), 0, 4); }, 487,
       {}},
      {"ScanV unmapped", Qel, [&] { return lib.ADC_GetImmediateScanV(Qel, edge.Unmapped<double>(), 4); }, 487, {}},
      // The ranges are written before the output is touched, and stay.
      {"16-bit ScanRaw unmapped", Qel,
       [&] { return lib.ADC_GetImmediateScanRaw(Qel, edge.Unmapped<uint32_t>(), 4); }, 487,
       RangeWrites(0x44444444, 0x44444444)},
      {"16-bit ScanRaw writes all 16 words", Qel,
       [&] { return lib.ADC_GetImmediateScanRaw(Qel, edge.EndingAtEdge<uint32_t>(8), 4); }, 487,
       RangeWrites(0x44444444, 0x44444444)},
      // A one-row scan writes eight words or doubles, no more.
      {"Brisk ScanRaw writes 8 words", Brisk,
       [&] { return lib.ADC_GetImmediateScanRaw(Brisk, edge.EndingAtEdge<uint32_t>(8), 4); }, 0,
       RangeWrites(0x44444444, 0x44444444) + Scan32(0x38C4E, 1, true, fours)},
      {"Brisk ScanV writes 8 doubles", Brisk,
       [&] { return lib.ADC_GetImmediateScanV(Brisk, edge.EndingAtEdge<double>(8), 4); }, 0,
       RangeWrites(0x44444444, 0x44444444) + Scan32(0x38C4E, 1, true, fours)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLogs();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(Drained(Board(c.board)), c.sent);
    if (c.sent.empty()) {
      EXPECT_EQ(RequestsOnAllBoards(), 0u);
    }
  }
  // A 32-bit scan that cannot store its preset starts no conversion.
  ClearLogs();
  const uint32_t before = Board(Pelmar).ConversionCount();
  EXPECT_EQ(lib.ADC_GetImmediateScanRaw(Pelmar, edge.Unmapped<uint32_t>(), 4), 487u);
  EXPECT_EQ(Board(Pelmar).ConversionCount(), before);
  EXPECT_EQ(Board(Pelmar).Register(FIFOCount(0), 4), 0u);
}

// Fewer FIFO words than conversions on a 32-bit map: 30, with the scanned
// rows as no sample and nothing read from the FIFO.
class AdcShortFifo : public AdcTestBase {};

TEST_F(AdcShortFifo, ThirtyTwoBitScanThatLostConversions) {
  sim::AnalogBoardConfig brisk7 = BriskConfig();
  brisk7.fifoCapacity = 7;  // the eighth result is lost
  sim::AnalogBoardConfig slowPelmar = PelmarConfig();
  // Every command cuts the previous conversion short: one conversion takes
  // far longer than a whole scan on any machine, emulated or loaded.
  slowPelmar.conversionTimeUs = 10'000'000;
  LoadBoards({brisk7, slowPelmar, PelmarConfig()});
  // Sequencer 1's commands never reach the board.
  Board(2).AddFault({.code = Write, .offset = SequencerControl(1), .action = sim::Fault::Action::Fail});

  const uint32_t twos[2] = {0x22222222, 0x22222222};
  for (uint64_t b : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "board " << b);
    const unsigned rows = b == 0 ? 1 : 2;
    ClearLogs();
    uint32_t result = 0;
    std::vector<uint32_t> expected(16, 0x5A5A5A5A);
    std::fill(expected.begin(), expected.begin() + 8 * rows, RawNoSample);
    EXPECT_EQ(ScanRaw(lib, b, 2, result), expected);
    EXPECT_EQ(result, 30u);
    EXPECT_EQ(Drained(Board(b)), RangeWrites(0x22222222, 0x22222222) + Scan32(0x38C4E, rows, true, twos, false));

    uint32_t raw = 0x5A5A5A5A;
    EXPECT_EQ(lib.ADC_GetImmediateRaw(b, 0, &raw, 7, 2), 30u);
    EXPECT_EQ(raw, 0u);
    double v = 0;
    EXPECT_EQ(lib.ADC_GetImmediateV(b, 0, &v, 0, 2), 30u);
    EXPECT_EQ(Bits(v), NaNBits);
  }
}

// Two threads scanning one 32-bit board: each scan must get its own
// conversions. Without the board's locks the commands of the two scans
// interleave, cut each other's conversions short and mix their FIFO words.
TEST_F(AdcImmediate, ConcurrentThirtyTwoBitScansDoNotMix) {
  SetDistinctVolts(Board(Pelmar));
  // Range 2 has twice the step of range 3, and every count here is even.
  auto scans = [&](uint32_t range) {
    for (int n = 0; n < 20; ++n) {
      std::vector<uint32_t> raw(16, 0);
      ASSERT_EQ(lib.ADC_GetImmediateScanRaw(Pelmar, raw.data(), range), 0u) << "scan " << n;
      for (unsigned p = 0; p < 16; ++p) {
        const int count = SingleEndedCount(p / 8, p % 8) / (range == 2 ? 2 : 1);
        ASSERT_EQ(raw[p], Word(count, range, p % 8)) << "range " << range << " scan " << n << " position " << p;
      }
      Board(Pelmar).ClearLog();
    }
  };
  testsupport::Thread other(scans, 2);
  scans(3);
  other.join();
}

}  // namespace
