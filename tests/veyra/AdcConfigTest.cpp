// The analog-input configuration exports: ranges, rate, channel count and
// input mode. Each case fixes the registers it depends on, makes one call
// and checks the result code and the exact register traffic, and that the
// setters' requests ran under a lock (at time-critical priority) while
// ADC_GetRate's did not.
#include <functional>
#include <cstring>
#include <limits>
#include <optional>

#include "tests/veyra/AdcTestSupport.h"

namespace {

using namespace adctest;

// One register seed: Run writes value as four bytes at offset before the call, even for the 16-bit
// control registers. Registers are not reset between cases, so each case seeds every register its
// expectation depends on.
struct Preset {
  uint16_t offset;
  uint32_t value;
};

// Builds a fault that makes the board fail a Read at offset with the given error (1167 unless
// overridden), so a case can check that the setter stops before its write and passes the error
// through.
sim::Fault FailRead(uint16_t offset, DWORD error = 1167) {
  return {.code = Read, .offset = offset, .action = sim::Fault::Action::Fail, .error = error};
}
// The same for a Write at offset; the write still appears in the board's log, which is why
// failed-write cases list it in sent.
sim::Fault FailWrite(uint16_t offset, DWORD error = 1167) {
  return {.code = Write, .offset = offset, .action = sim::Fault::Action::Fail, .error = error};
}

// One row of a table that Run plays: seed registers, arm faults, make the call, then compare the
// return code, the exact requests logged for the board and the priority each request ran at.
struct ConfigCase {
  const char* name;
  uint64_t board = Qel;  // whose registers and log the case uses
  std::vector<Preset> presets{};
  std::vector<sim::Fault> faults{};
  // The call, given the board index; it may check its own outputs.
  std::function<uint32_t(const VeyraLib&, uint64_t iBoard)> call;
  // Expected return code: 0 on success, otherwise the code the call must hand back unchanged.
  uint32_t result;
  // Empty: no board at all sees a request.
  std::vector<Sent> sent{};
  // Setters expect TimeCritical for every request; the ADC_GetRate rows set Normal, since that
  // call runs at the caller's own priority.
  int priority = TimeCritical;  // of every request made
};

// Nibble n of the ranges word holds channel n, so eight nibbles fill it; with Ch -1 a single write
// puts the index in every nibble, e.g. index 2 gives 0x22222222.
constexpr uint32_t All = 0xFFFFFFFF;  // Ch -1, Count -1, range code -1

class AdcConfig : public AdcTest {
 protected:
  // Each case starts from its own faults and an empty log. Register values carry over from earlier
  // cases, which is why cases seed what they read.
  void Run(const std::vector<ConfigCase>& cases) {
    for (const ConfigCase& c : cases) {
      SCOPED_TRACE(c.name);
      sim::AnalogBoard& board = Board(c.board);
      // Faults from the previous case would otherwise still fire on this board.
      board.ClearFaults();
      for (const Preset& p : c.presets) board.SetRegister(p.offset, 4, p.value);
      for (const sim::Fault& f : c.faults) board.AddFault(f);
      // Clearing after seeding keeps the preset writes out of the compared traffic.
      ClearLogs();
      EXPECT_EQ(c.call(lib, c.board), c.result);
      EXPECT_EQ(SentTo(board), c.sent);
      // An empty sent list is stricter than "nothing on this board": a refused call must not reach
      // any board, so validation must come before any request.
      if (c.sent.empty()) {
        EXPECT_EQ(RequestsOnAllBoards(), 0u);
      } else {
        EXPECT_EQ(Priorities(board), Repeat(c.sent.size(), c.priority));
      }
      // The setters raise the thread's priority for their locked section; this catches a path,
      // error paths included, that returns without putting it back.
      EXPECT_EQ(GetThreadPriority(GetCurrentThread()), Normal) << "the caller's priority was not restored";
    }
  }
};

TEST_F(AdcConfig, Ranges) {
  // R0 and R1 are the ranges registers of sequencers 0 and 1; only these two exist, so sequencer 2
  // is refused.
  const uint16_t R0 = ChannelRanges(0), R1 = ChannelRanges(1);
  Run({
      {.name = "one write puts the index in all eight nibbles, no read",
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 0, All, 2); },
       .result = 0,
       .sent = {W32(R0, 0x22222222)}},
      {.name = "four-byte code on sequencer 1",
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 1, All, 0x3032E142); },
       .result = 0,
       .sent = {W32(R1, 0x77777777)}},
      {.name = "one channel merges its nibble",
       .presets = {{R0, 0}},
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 0, 3, 5); },
       .result = 0,
       .sent = {R32(R0), W32(R0, 0x00005000)}},
      {.name = "channel 7 of sequencer 1",
       .presets = {{R1, 0x76543210}},
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 1, 7, 0xBD32E142); },
       .result = 0,
       .sent = {R32(R1), W32(R1, 0x36543210)}},
      {.name = "code -1 touches nothing, whatever Ch is",
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 0, 99, All); },
       .result = 0},
      {.name = "code 6 is no range", .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 0, 0, 6); }, .result = 87},
      {.name = "code 8", .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 0, All, 8); }, .result = 87},
      {.name = "Ch 8", .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 0, 8, 2); }, .result = 1413},
      {.name = "sequencer 2 before the code",
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 2, 0, 6); },
       .result = 1413},
      {.name = "board index in the high word",
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b | 0x100000000, 0, All, 2); },
       .result = 1413},
      {.name = "failed read writes nothing",
       .faults = {FailRead(R0)},
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 0, 3, 5); },
       .result = 1167,
       .sent = {R32(R0)}},
      {.name = "failed write",
       .faults = {FailWrite(R0, 1168)},
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRange1(b, 0, All, 2); },
       .result = 1168,
       .sent = {W32(R0, 0x22222222)}},

      {.name = "RangeAll: -1 keeps a nibble, the last code stands for the rest",
       .presets = {{R0, 0x76543210}},
       .call =
           [](auto& a, uint64_t b) {
             // Count 3 over a seed of 0x76543210: channel 0 takes 1, channel 1 keeps its 1 because
             // of the -1, and the last code 4 fills channels 2 to 7, giving 0x44444411.
             const uint32_t codes[] = {1, All, 4};
             return a.ADC_SetRangeAll(b, 0, 3, codes);
           },
       .result = 0,
       .sent = {R32(R0), W32(R0, 0x44444411)}},
      {.name = "RangeAll: a trailing -1 keeps the rest",
       .presets = {{R1, 0x76543210}},
       .call =
           [](auto& a, uint64_t b) {
             // With the -1 last, nothing is left to repeat, so channels 1 to 7 keep 7654321 and
             // only channel 0 becomes 5: 0x76543215.
             const uint32_t codes[] = {5, All};
             return a.ADC_SetRangeAll(b, 1, 2, codes);
           },
       .result = 0,
       .sent = {R32(R1), W32(R1, 0x76543215)}},
      {.name = "RangeAll: every four-byte code",
       .presets = {{R0, 0}},
       .call =
           [](auto& a, uint64_t b) {
             // Each four-byte code matches one index; the write 0x77543210 shows they give 0, 1,
             // 2, 3, 4, 5 and 7 for channels 0 to 6, and the plain 7 fills channel 7.
             const uint32_t codes[] = {0x3432E142, 0x3031E142, 0x3530E142, 0xBD32E142,
                                       0xBC31E142, 0x3835E142, 0x3032E142, 7};
             return a.ADC_SetRangeAll(b, 0, 8, codes);
           },
       .result = 0,
       .sent = {R32(R0), W32(R0, 0x77543210)}},
      {.name = "RangeAll: Count 0 reads no code",
       .call = [](auto& a, uint64_t b) { return a.ADC_SetRangeAll(b, 0, 0, nullptr); },
       .result = 0},
      {.name = "RangeAll: a bad code anywhere changes nothing",
       .call =
           [](auto& a, uint64_t b) {
             // Code 6 is third, yet nothing is sent at all: every code is checked before the
             // register is read.
             const uint32_t codes[] = {1, 2, 6};
             return a.ADC_SetRangeAll(b, 0, 3, codes);
           },
       .result = 87},
      {.name = "RangeAll: no match on part of a four-byte code",
       .call =
           [](auto& a, uint64_t b) {
             // Only the low half of a four-byte code is given; a code must match in full, so this
             // is refused with 87 rather than taken as an index.
             const uint32_t codes[] = {0x0000E142};
             return a.ADC_SetRangeAll(b, 1, 1, codes);
           },
       .result = 87},
      {.name = "RangeAll: sequencer 2",
       .call =
           [](auto& a, uint64_t b) {
             // The sequencer is refused with 1413 before any request, even though the code is
             // valid.
             const uint32_t codes[] = {1};
             return a.ADC_SetRangeAll(b, 2, 1, codes);
           },
       .result = 1413},
      {.name = "RangeAll: a failed read writes nothing",
       .faults = {FailRead(R0)},
       .call =
           [](auto& a, uint64_t b) {
             // The read fails, so the call returns its error and no merged word is written.
             const uint32_t codes[] = {2};
             return a.ADC_SetRangeAll(b, 0, 1, codes);
           },
       .result = 1167,
       .sent = {R32(R0)}},
      {.name = "RangeAll: failed write",
       .presets = {{R1, 0}},
       .faults = {FailWrite(R1, 1168)},
       .call =
           [](auto& a, uint64_t b) {
             // The seeded 0 is read back, then code 2 is written into every nibble because the
             // single code stands for all channels; the write's error 1168 is returned.
             const uint32_t codes[] = {2};
             return a.ADC_SetRangeAll(b, 1, 1, codes);
           },
       .result = 1168,
       .sent = {R32(R1), W32(R1, 0x22222222)}},
  });
}

// Each rate row becomes one case: an accepted rate writes one 32-bit divisor with no read first,
// and a refused one returns 13 with no request on any board.
TEST_F(AdcConfig, Rate) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  // Infinity, minus infinity and NaN each have a row and must all be refused.
  constexpr double Inf = std::numeric_limits<double>::infinity();
  // The base clock is 10 MHz; the divisor is the quotient rounded half to even.
  const struct {
    const char* name;
    uint32_t iSequencer;
    double hz;
    std::optional<uint32_t> divisor;  // none: refused with 13
  } rates[] = {
      {"2.5 MHz", 0, 2.5e6, 4},
      {"4 MHz: 2.5 goes down to even", 0, 4e6, 2},
      {"6 MHz: 1.67 goes to 2", 1, 6e6, 2},
      {"62.5 kHz on sequencer 1", 1, 62500, 160},
      {"0 Hz stops the clock", 0, 0.0, 0},
      {"-0 Hz stops the clock", 1, -0.0, 0},
      {"the lowest rate that fits 32 bits", 0, 1e7 / 4294967295.0, 0xFFFFFFFF},
      {"20 MHz: 0.5 goes down to 0", 0, 2e7, std::nullopt},
      {"30 MHz", 0, 3e7, std::nullopt},
      {"infinite", 0, Inf, std::nullopt},
      {"NaN", 0, NaN, std::nullopt},
      {"negative", 0, -1000.0, std::nullopt},
      {"minus infinity", 1, -Inf, std::nullopt},
      {"quotient 2^32", 0, 1e7 / 4294967296.0, std::nullopt},
      {"0.001 Hz", 0, 0.001, std::nullopt},
      {"quotient beyond 64 bits", 0, 1e-15, std::nullopt},
  };
  // Built in a loop from the table, so the flags and sent list follow from whether a divisor is
  // given.
  std::vector<ConfigCase> cases;
  for (const auto& r : rates) {
    // Example: 62500 Hz gives 1e7 / 62500 = 160, written as W32(RateDivisor(1), 160); 20 MHz gives
    // a quotient of 0.5, rounded to 0, and only a zero rate may give divisor 0, so it is refused.
    cases.push_back({.name = r.name,
                     .call = [r](auto& a, uint64_t b) { return a.ADC_SetRate(b, r.iSequencer, r.hz); },
                     .result = r.divisor ? 0u : 13u,
                     .sent = r.divisor ? std::vector<Sent>{W32(RateDivisor(r.iSequencer), *r.divisor)}
                                       : std::vector<Sent>{}});
  }
  // Sequencer 2 is refused with 1413 before the rate is looked at.
  cases.push_back({.name = "sequencer 2",
                   .call = [](auto& a, uint64_t b) { return a.ADC_SetRate(b, 2, 1000.0); },
                   .result = 1413});
  // The lambda ignores b and passes BoardCount, which is past the last board, so the call must
  // refuse it with 1413 and touch no board.
  cases.push_back({.name = "bad board", .call = [](auto& a, uint64_t) { return a.ADC_SetRate(BoardCount, 0, 1000.0); },
                   .result = 1413});
  // 1000 Hz gives divisor 1e7 / 1000 = 10000; the write is logged, then its error 1167 comes back.
  cases.push_back({.name = "failed write",
                   .faults = {FailWrite(RateDivisor(0))},
                   .call = [](auto& a, uint64_t b) { return a.ADC_SetRate(b, 0, 1000.0); },
                   .result = 1167,
                   .sent = {W32(RateDivisor(0), 10000)}});

  // ADC_GetRate takes no lock; it clears the output before it reads.
  auto getRate = [](uint32_t iSequencer, uint64_t expectedBits) {
    return [=](auto& a, uint64_t b) {
      double hz = 7.0;
      const uint32_t r = a.ADC_GetRate(b, iSequencer, &hz);
      EXPECT_EQ(Bits(hz), expectedBits) << hz;
      return r;
    };
  };
  // Read only, at Normal priority: 1e7 / 160 gives exactly 62500.0.
  cases.push_back({.name = "GetRate: divisor 160",
                   .presets = {{RateDivisor(0), 160}},
                   .call = getRate(0, Bits(62500.0)),
                   .result = 0,
                   .sent = {R32(RateDivisor(0))},
                   .priority = Normal});
  // Divisor 0 is read as a stopped clock and gives +0.0 rather than a division result.
  cases.push_back({.name = "GetRate: divisor 0",
                   .presets = {{RateDivisor(1), 0}},
                   .call = getRate(1, Bits(0.0)),
                   .result = 0,
                   .sent = {R32(RateDivisor(1))},
                   .priority = Normal});
  // Read as signed, 0xFFFFFFFF would be -1; read unsigned it gives 1e7 / 4294967295, about 0.00233
  // Hz.
  cases.push_back({.name = "GetRate: the divisor is unsigned",
                   .presets = {{RateDivisor(1), 0xFFFFFFFF}},
                   .call = getRate(1, Bits(1e7 / 4294967295.0)),
                   .result = 0,
                   .sent = {R32(RateDivisor(1))},
                   .priority = Normal});
  // The output is 0.0, not the seeded 7.0, because it is cleared before the read; the read's error
  // 1168 is returned.
  cases.push_back({.name = "GetRate: failed read leaves 0.0",
                   .presets = {{RateDivisor(0), 160}},
                   .faults = {FailRead(RateDivisor(0), 1168)},
                   .call = getRate(0, Bits(0.0)),
                   .result = 1168,
                   .sent = {R32(RateDivisor(0))},
                   .priority = Normal});
  // The sequencer check comes before the clear, so the output keeps 7.0 and no request is made.
  cases.push_back({.name = "GetRate: sequencer 2 stores nothing",
                   .call = getRate(2, Bits(7.0)),
                   .result = 1413});
  // The same for a board index past the last one: hz must still hold 7.0.
  cases.push_back({.name = "GetRate: bad board stores nothing",
                   .call = [](auto& a, uint64_t) {
                     double hz = 7.0;
                     const uint32_t r = a.ADC_GetRate(BoardCount, 0, &hz);
                     EXPECT_EQ(hz, 7.0);
                     return r;
                   },
                   .result = 1413});
  Run(cases);
}

// The channel field and the input-mode bit of SequencerControl, with 16-bit
// traffic on the 16-bit map and 32-bit traffic (bit 17 forced on) on the
// others.
TEST_F(AdcConfig, ControlWord) {
  // C0 and C1 are the SequencerControl registers of the two sequencers; the field and mode bit sit
  // in the low 16 bits of both widths.
  const uint16_t C0 = SequencerControl(0), C1 = SequencerControl(1);
  // Returns a call that sets the channel count of one sequencer, so a row names only the sequencer
  // and the count.
  auto count = [](uint32_t iSequencer, uint32_t n) {
    return [=](auto& a, uint64_t b) { return a.ADC_SetChannelCount(b, iSequencer, n); };
  };
  // Returns a call that switches the input mode on the board; the expected traffic shows it
  // handles C0 and then C1.
  auto differential = [](uint32_t on) { return [=](auto& a, uint64_t b) { return a.ADC_SetDifferential(b, on); }; };
  // Worked example: 0xFCEE has bit 11 set, so Count 3 stores 2 at bit 12; bits 12 to 14 are
  // cleared first, 0x8CEE, then 0x2000 is added, 0xACEE. With bit 11 clear the value goes in at
  // bit 13, so 1 to 4 fit and 5 is refused after the read.
  Run({
      // Single-ended (bit 11 set): the field is Count-1 in bits 12-14.
      {.name = "16-bit single-ended 3", .presets = {{C0, 0xFCEE}}, .call = count(0, 3), .result = 0,
       .sent = {R16(C0), W16(C0, 0xACEE)}},
      {.name = "16-bit single-ended -1 is 8", .presets = {{C1, 0x8CEE}}, .call = count(1, All), .result = 0,
       .sent = {R16(C1), W16(C1, 0xFCEE)}},
      // Differential (bit 11 clear): Count-1 in bits 13-14.
      {.name = "16-bit differential 1", .presets = {{C0, 0xF4EE}}, .call = count(0, 1), .result = 0,
       .sent = {R16(C0), W16(C0, 0x84EE)}},
      {.name = "16-bit differential 2", .presets = {{C0, 0x84EE}}, .call = count(0, 2), .result = 0,
       .sent = {R16(C0), W16(C0, 0xA4EE)}},
      {.name = "16-bit differential 4", .presets = {{C1, 0x84EE}}, .call = count(1, 4), .result = 0,
       .sent = {R16(C1), W16(C1, 0xE4EE)}},
      {.name = "16-bit differential 5 does not fit", .presets = {{C0, 0x84EE}}, .call = count(0, 5),
       .result = 1413, .sent = {R16(C0)}},
      {.name = "count 0", .call = count(0, 0), .result = 1413},
      {.name = "count 9", .call = count(0, 9), .result = 1413},
      {.name = "count -2", .call = count(1, 0xFFFFFFFE), .result = 1413},
      {.name = "sequencer 2", .call = count(2, 3), .result = 1413},
      {.name = "16-bit failed read writes nothing", .faults = {FailRead(C0)}, .call = count(0, 3), .result = 1167,
       .sent = {R16(C0)}},
      {.name = "16-bit failed write", .presets = {{C0, 0xFCEE}}, .faults = {FailWrite(C0, 1168)},
       .call = count(0, 3), .result = 1168, .sent = {R16(C0), W16(C0, 0xACEE)}},
      {.name = "32-bit differential 4", .board = Brisk, .presets = {{C0, 0}}, .call = count(0, 4), .result = 0,
       .sent = {R32(C0), W32(C0, 0x00026000)}},
      {.name = "32-bit single-ended 2 keeps the high bits", .board = Pelmar, .presets = {{C1, 0xFFF4F800}},
       .call = count(1, 2), .result = 0, .sent = {R32(C1), W32(C1, 0xFFF69800)}},
      {.name = "32-bit differential 5 does not fit", .board = Pelmar, .presets = {{C0, 0}}, .call = count(0, 5),
       .result = 1413, .sent = {R32(C0)}},
      {.name = "32-bit failed read writes nothing", .board = Brisk, .faults = {FailRead(C1)}, .call = count(1, 8),
       .result = 1167, .sent = {R32(C1)}},

      {.name = "16-bit differential", .presets = {{C0, 0xFCEE}, {C1, 0xFCEE}}, .call = differential(1),
       .result = 0, .sent = {R16(C0), W16(C0, 0xF4EE), R16(C1), W16(C1, 0xF4EE)}},
      {.name = "16-bit single-ended", .presets = {{C0, 0xF4EE}, {C1, 0x84EE}}, .call = differential(0),
       .result = 0, .sent = {R16(C0), W16(C0, 0xFCEE), R16(C1), W16(C1, 0x8CEE)}},
      {.name = "32-bit single-ended from 0 reads each back", .board = Pelmar, .presets = {{C0, 0}, {C1, 0}},
       .call = differential(0), .result = 0,
       .sent = {R32(C0), W32(C0, 0x20800), R32(C0), R32(C1), W32(C1, 0x20800), R32(C1)}},
      {.name = "32-bit: any non-zero is differential", .board = Brisk,
       .presets = {{C0, 0xFCEE}, {C1, 0xFFFFFFFF}}, .call = differential(5), .result = 0,
       .sent = {R32(C0), W32(C0, 0x0002F4EE), R32(C0), R32(C1), W32(C1, 0xFFFFF7FF), R32(C1)}},
      {.name = "bad board", .call = [](auto& a, uint64_t) { return a.ADC_SetDifferential(BoardCount, 1); },
       .result = 1413},
      // Sequencer 1 is treated after any failure of sequencer 0; the first failure is the result.
      {.name = "16-bit failed read of sequencer 0", .presets = {{C1, 0xFCEE}}, .faults = {FailRead(C0)},
       .call = differential(1), .result = 1167, .sent = {R16(C0), R16(C1), W16(C1, 0xF4EE)}},
      {.name = "32-bit failed read of sequencer 0", .board = Pelmar, .presets = {{C1, 0}},
       .faults = {FailRead(C0, 1168)}, .call = differential(0), .result = 1168,
       .sent = {R32(C0), R32(C1), W32(C1, 0x20800), R32(C1)}},
      {.name = "16-bit failed write of sequencer 0", .presets = {{C0, 0xFCEE}, {C1, 0xFCEE}},
       .faults = {FailWrite(C0)}, .call = differential(1), .result = 1167,
       .sent = {R16(C0), W16(C0, 0xF4EE), R16(C1), W16(C1, 0xF4EE)}},
      {.name = "32-bit failed write of sequencer 1", .board = Brisk, .presets = {{C0, 0}, {C1, 0}},
       .faults = {FailWrite(C1, 1168)}, .call = differential(0), .result = 1168,
       .sent = {R32(C0), W32(C0, 0x20800), R32(C0), R32(C1), W32(C1, 0x20800), R32(C1)}},
      {.name = "the first failure wins", .presets = {{C0, 0xFCEE}, {C1, 0xFCEE}},
       .faults = {FailWrite(C0, 1168), FailWrite(C1, 1167)}, .call = differential(1), .result = 1168,
       .sent = {R16(C0), W16(C0, 0xF4EE), R16(C1), W16(C1, 0xF4EE)}},
  });
}

// Codes are read from the caller's array before any lock or request, never
// more than eight of them.
TEST_F(AdcConfig, CallerMemory) {
  // The arrays come from edge; EndingAtEdge places them so their last element ends at the edge,
  // and the expected results show the call reads nothing past it.
  PageEdge edge;
  // Eight codes give the channels 7,5,4,3,2,1,0,3, written as 0x30123457; Count 12 must stop after
  // these eight.
  uint32_t* eight = edge.EndingAtEdge<uint32_t>(8);
  const uint32_t codes[8] = {7, 5, 4, 3, 2, 1, 0, 3};
  std::memcpy(eight, codes, sizeof codes);
  // Only two codes end at the edge, so Count 3 would need a third; the call returns 487 with no
  // request on any board, so codes are read before any lock or request.
  uint32_t* two = edge.EndingAtEdge<uint32_t>(2);
  Run({
      {.name = "Count 12 reads eight codes", .presets = {{ChannelRanges(0), 0xFFFFFFFF}},
       .call = [eight](auto& a, uint64_t b) { return a.ADC_SetRangeAll(b, 0, 12, eight); }, .result = 0,
       .sent = {R32(ChannelRanges(0)), W32(ChannelRanges(0), 0x30123457)}},
      {.name = "Count 3 over two readable codes",
       .call = [two](auto& a, uint64_t b) { return a.ADC_SetRangeAll(b, 0, 3, two); }, .result = 487},
      {.name = "pRanges unmapped",
       .call = [&edge](auto& a, uint64_t b) { return a.ADC_SetRangeAll(b, 1, 1, edge.Unmapped<uint32_t>()); },
       .result = 487},
      {.name = "pHz unmapped",
       .call = [&edge](auto& a, uint64_t b) { return a.ADC_GetRate(b, 0, edge.Unmapped<double>()); },
       .result = 487},
  });
}

}  // namespace
