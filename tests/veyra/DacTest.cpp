// The analog-output exports. Each case starts on freshly loaded boards,
// makes its calls and checks the result and the exact DACCommand words. The
// range a call recorded for each output shows in a probe afterwards: 1.25 V
// written to all four outputs gives a different count on each range.
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "tests/veyra/AdcTestSupport.h"
#include "tests/support/FloatSettings.h"

namespace {

using namespace adctest;

// Tests of the analog-output exports, run as one parameterized suite per table of DacCase entries.
// For each case, DacTable loads a 16-bit-map board and a 32-bit-map board and addresses each in
// turn: it makes the optional setup call, arms the faults, clears the logs, makes the call, and
// compares the result and the exact DACCommand words. When a case lists ranges, a probe then
// writes 1.25 V to every output, and the counts show the range each output recorded. Two plain
// tests check rounding under hostile floating-point settings and the volts the simulated board
// ends up driving.
constexpr uint16_t DACCommand = 0x04;
// As a channel this means every output, and as a range code it means leave the range as it is:
// both are -1 read as an unsigned 32-bit value.
constexpr uint32_t All = 0xFFFFFFFF;  // Ch -1, range code -1

// The count of 1.25 V on each range index.
constexpr uint32_t At125V[5] = {0x4000, 0x2000, 0xA000, 0x9000, 0xC000};
// The probe's words when output ch is on range r[ch].
std::vector<uint32_t> Probe(std::array<unsigned, 4> r) {
  // Each output gets its own word even though the probe writes to all channels at once, because
  // each range gives a different count. Example: range 3 spans -10 V to +10 V, so (1.25 + 10) / 20
  // * 65536 = 36864, which is 0x9000.
  std::vector<uint32_t> words;
  // Bits 20 and up hold 0x3, the single-output command, bits 16 and 17 hold the channel, and the
  // low 16 bits hold the count. Output 2 on range 2 gives 0x00300000 | 0x20000 | 0xA000 =
  // 0x0032A000.
  for (uint32_t ch = 0; ch < 4; ++ch) words.push_back(0x00300000 | ch << 16 | At125V[r[ch]]);
  return words;
}

// The failed write still reaches the log. The cases that use nth 2 expect two words, and the
// second of them is the failing one.
sim::Fault FailDacWrite(unsigned nth = 0, DWORD error = 1167) {
  return {.code = Write, .offset = DACCommand, .nth = nth, .action = sim::Fault::Action::Fail, .error = error};
}

using Call = std::function<uint32_t(const VeyraLib&, uint64_t iBoard)>;

// A field left empty means no setup call, no faults, no DACCommand word at all, and no probe.
struct DacCase {
  const char* name;
  Call before{};  // made and checked for 0 before the faults are armed; its words are not counted
  std::vector<sim::Fault> faults{};
  Call call;
  uint32_t result;
  std::vector<uint32_t> sent{};                     // DACCommand words, in order; nothing else may be sent
  std::optional<std::array<unsigned, 4>> ranges{};  // the ranges the probe must show
};

// Every output on range 1, so that a range left unset shows in the probe.
uint32_t AllOnRange1(const VeyraLib& a, uint64_t b) { return a.DAC_SetRange1(b, All, 1); }

// Keeps the parameter's bytes out of the listed test names.
void PrintTo(const DacCase& c, std::ostream* os) { *os << c.name; }

// One case of a table, on freshly loaded boards: the 16-bit map and a 32-bit
// one, each addressed in turn. A case touches only the board it addresses,
// so one load serves both.
class DacTable : public AdcTestBase, public testing::WithParamInterface<DacCase> {
 protected:
  // The fixture loads fresh boards for every case, so ranges recorded by one case never reach the
  // next. Board 0 uses the 16-bit map and board 1 uses a 32-bit map.
  void SetUp() override { LoadBoards({QelConfig(), PelmarConfig()}); }

  void RunCase() {
    const DacCase& c = GetParam();
    for (uint64_t iBoard : {uint64_t{0}, uint64_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", board " << iBoard);
      sim::AnalogBoard& board = Board(iBoard);
      // The setup call must succeed, because the checks that follow depend on the ranges it set.
      if (c.before) {
        ASSERT_EQ(c.before(lib, iBoard), 0u);
      }
      // Faults are armed only after the setup call, so they hit the call under test and not the
      // setup writes.
      for (const sim::Fault& f : c.faults) board.AddFault(f);
      // Clearing the logs here keeps the setup call's words out of the comparison.
      ClearLogs();
      EXPECT_EQ(c.call(lib, iBoard), c.result);
      std::vector<Sent> sent;
      for (uint32_t word : c.sent) sent.push_back(W32(DACCommand, word));
      EXPECT_EQ(SentTo(board), sent);
      // With no words expected, the call must send no request to any board at all. This is
      // stricter than sending no DACCommand word.
      if (sent.empty()) {
        EXPECT_EQ(RequestsOnAllBoards(), 0u);
      }
      // This checks that the simulated board accepted every word it was sent.
      EXPECT_EQ(board.RefusedDacCommands(), 0u);
      if (c.ranges) {
        // Faults are cleared before the probe, so a fault armed for the call cannot fail the
        // probe's own writes.
        board.ClearFaults();
        board.ClearLog();
        // The probe has to run after the call, because it reads back whatever ranges the library
        // recorded, including ranges recorded by a write that failed.
        EXPECT_EQ(lib.DAC_OutputV(iBoard, All, 1.25), 0u);
        std::vector<Sent> probe;
        for (uint32_t word : Probe(*c.ranges)) probe.push_back(W32(DACCommand, word));
        EXPECT_EQ(SentTo(board), probe) << "the recorded ranges";
      }
    }
  }
};

// A case's name as a test name: letters and digits, signs spelt out.
std::string CaseName(const testing::TestParamInfo<DacCase>& info) {
  // Example: "range 3: -10 V" becomes "range_3_minus10_V". Separators between words collapse to a
  // single underscore, and nothing is added before the first letter or digit.
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    // The cast to unsigned char keeps std::isalnum defined for bytes above 0x7F.
    const auto ch = static_cast<unsigned char>(*p);
    if (ch == '+') {
      name += "plus";
    } else if (ch == '-') {
      name += "minus";
    } else if (std::isalnum(ch)) {
      name += char(ch);
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

// Each table has its own suite; every case is a test of its own.
#define DAC_TABLE(Table)             \
  class Table : public DacTable {};  \
  TEST_P(Table, Case) { RunCase(); } \
  INSTANTIATE_TEST_SUITE_P(Dac, Table, testing::ValuesIn(Table##Cases()), CaseName)

// The expected words show the two range commands: 0x6 in bits 20 and up sets the range of one
// channel, and 0xE sets the range of all four channels in one word.
std::vector<DacCase> SetRange1Cases() {
  return {
      {.name = "channel 2, four-byte code of -10 V to +10 V",
       .before = AllOnRange1,
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRange1(b, 2, 0x3031E142); },
       .result = 0,
       .sent = {0x00620003},
       .ranges = {{1, 1, 3, 1}}},
      {.name = "all channels in one command",
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRange1(b, All, 4); },
       .result = 0,
       .sent = {0x00E00004},
       .ranges = {{4, 4, 4, 4}}},
      {.name = "each four-byte code",
       .call =
           [](auto& a, uint64_t b) {
             EXPECT_EQ(a.DAC_SetRange1(b, 0, 0x35303055), 0u);  // "U005"
             EXPECT_EQ(a.DAC_SetRange1(b, 1, 0x30313055), 0u);  // "U010"
             // According to the expected words, this code selects range 2 and the next one selects
             // range 4.
             EXPECT_EQ(a.DAC_SetRange1(b, 2, 0x3530E142), 0u);
             return a.DAC_SetRange1(b, 3, 0xBD32E142);
           },
       .result = 0,
       .sent = {0x00600000, 0x00610001, 0x00620002, 0x00630004},
       .ranges = {{0, 1, 2, 4}}},
      {.name = "code -1 sends and records nothing",
       .before = AllOnRange1,
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRange1(b, 0, All); },
       .result = 0,
       .ranges = {{1, 1, 1, 1}}},
      {.name = "code 5", .call = [](auto& a, uint64_t b) { return a.DAC_SetRange1(b, 0, 5); }, .result = 87},
      {.name = "an input range's code is no output range",
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRange1(b, 0, 0x3032E142); },
       .result = 87},
      {.name = "Ch 4 before the code",
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRange1(b, 4, All); },
       .result = 1413},
      {.name = "board index in the high word",
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRange1(b | 0x100000000, 0, 1); },
       .result = 1413},
      {.name = "a failed write still records the range",
       .faults = {FailDacWrite()},
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRange1(b, 1, 0x35303055); },
       .result = 1167,
       .sent = {0x00610000},
       .ranges = {{3, 0, 3, 3}}},
      {.name = "a failed write for all channels records all four",
       .faults = {FailDacWrite()},
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRange1(b, All, 2); },
       .result = 1167,
       .sent = {0x00E00002},
       .ranges = {{2, 2, 2, 2}}},
      {.name = "stdcall twin",
       .call = [](auto& a, uint64_t b) { return a.VBDAC_SetRange1(b, 3, 0x30313055); },
       .result = 0,
       .sent = {0x00630001},
       .ranges = {{3, 3, 3, 1}}},
  };
}
// Each case becomes a test of its own in the SetRange1 suite, named by CaseName.
DAC_TABLE(SetRange1);

// Four codes whose last one ends the readable page. Loading the library
// maps memory that could fill an unmapped hole: the page beyond is mapped
// without access instead.
uint32_t* FourAtEdge() {
  // The object is static because the case lambdas capture the returned pointer, and they run long
  // after the table is built.
  static PageEdge edge{testsupport::GuardedPages::BadPage::NoAccess};
  return edge.EndingAtEdge<uint32_t>(4);
}

std::vector<DacCase> SetRangeAllCases() {
  // The lambdas capture this pointer by value. It points into the static edge, so it stays valid.
  uint32_t* fourAtEdge = FourAtEdge();
  return {
      {.name = "the last code stands for the remaining channels",
       .call =
           [](auto& a, uint64_t b) {
             // Codes {1, 3} with Count 2 put channel 0 on range 1 and channels 1 to 3 on range 3.
             // The library sends four single-channel words, not one word for all channels.
             const uint32_t codes[] = {1, 3};
             return a.DAC_SetRangeAll(b, 2, codes);
           },
       .result = 0,
       .sent = {0x00600001, 0x00610003, 0x00620003, 0x00630003},
       .ranges = {{1, 3, 3, 3}}},
      {.name = "Count 9 reads only four codes",
       .call =
           [fourAtEdge](auto& a, uint64_t b) {
             const uint32_t codes[] = {0, 0x30313055, 2, 0xBD32E142};
             // The codes are copied so that the fourth ends at the readable page. If a fifth code
             // were read, the call would touch the page without access.
             std::copy(std::begin(codes), std::end(codes), fourAtEdge);
             return a.DAC_SetRangeAll(b, 9, fourAtEdge);
           },
       .result = 0,
       .sent = {0x00600000, 0x00610001, 0x00620002, 0x00630004},
       .ranges = {{0, 1, 2, 4}}},
      {.name = "-1 skips a channel",
       .before = AllOnRange1,
       .call =
           [](auto& a, uint64_t b) {
             // Only channels 0 and 2 get a word. Channels 1 and 3 keep range 1 from the setup
             // call.
             const uint32_t codes[] = {2, All, 3, All};
             return a.DAC_SetRangeAll(b, 4, codes);
           },
       .result = 0,
       .sent = {0x00600002, 0x00620003},
       .ranges = {{2, 1, 3, 1}}},
      {.name = "a last code of -1 leaves the rest",
       .before = AllOnRange1,
       .call =
           [](auto& a, uint64_t b) {
             // The -1 in the last position stands for channels 1 to 3, so they keep range 1.
             const uint32_t codes[] = {4, All};
             return a.DAC_SetRangeAll(b, 2, codes);
           },
       .result = 0,
       .sent = {0x00600004},
       .ranges = {{4, 1, 1, 1}}},
      {.name = "a rejected code anywhere sends nothing",
       .before = AllOnRange1,
       .call =
           [](auto& a, uint64_t b) {
             // Code 7 is rejected before anything is written. Even channels 0 and 1, whose codes
             // are valid, get no word and keep range 1.
             const uint32_t codes[] = {0, 2, 7};
             return a.DAC_SetRangeAll(b, 3, codes);
           },
       .result = 87,
       .ranges = {{1, 1, 1, 1}}},
      {.name = "Count 0 reads nothing, not even a nil pointer",
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRangeAll(b, 0, nullptr); },
       .result = 0},
      {.name = "nil pRanges",
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRangeAll(b, 1, nullptr); },
       .result = 487},
      {.name = "a code beyond the readable page",
       .call = [fourAtEdge](auto& a, uint64_t b) { return a.DAC_SetRangeAll(b, 4, fourAtEdge + 1); },
       .result = 487},
      {.name = "board index before Count",
       .call = [](auto& a, uint64_t b) { return a.DAC_SetRangeAll(b + 2, 0, nullptr); },
       .result = 1413},
      {.name = "a failed write ends the call; its channel is recorded",
       .faults = {FailDacWrite(2, 1168)},
       .call =
           [](auto& a, uint64_t b) {
             // The single code 0 stands for all four channels. The second write, for channel 1,
             // fails: channel 1 still records range 0, and channels 2 and 3 stay on range 3, which
             // is the range of outputs never set.
             const uint32_t codes[] = {0};
             return a.DAC_SetRangeAll(b, 1, codes);
           },
       .result = 1168,
       .sent = {0x00600000, 0x00610000},
       .ranges = {{0, 0, 3, 3}}},
  };
}
DAC_TABLE(SetRangeAll);

// According to the expected words, 0x3 in bits 20 and up writes one output and 0xA writes the same
// count to all four in one word.
std::vector<DacCase> OutputCountsCases() {
  return {
      {.name = "all channels in one command",
       .call = [](auto& a, uint64_t b) { return a.DAC_OutputCounts(b, All, 0x8000); },
       .result = 0,
       .sent = {0x00A08000}},
      {.name = "channel 3",
       .call = [](auto& a, uint64_t b) { return a.DAC_OutputCounts(b, 3, 0x1234); },
       .result = 0,
       .sent = {0x00331234}},
      {.name = "the highest count",
       .call = [](auto& a, uint64_t b) { return a.DAC_OutputCounts(b, 0, 0xFFFF); },
       .result = 0,
       .sent = {0x0030FFFF}},
      // Sent as its low 16 bits, 0x18000 would drive 0x8000: mid-scale, not
      // beyond the top.
      {.name = "a count beyond 16 bits",
       .call = [](auto& a, uint64_t b) { return a.DAC_OutputCounts(b, 0, 0x18000); },
       .result = 13},
      {.name = "65536", .call = [](auto& a, uint64_t b) { return a.DAC_OutputCounts(b, All, 0x10000); }, .result = 13},
      {.name = "2^32", .call = [](auto& a, uint64_t b) { return a.DAC_OutputCounts(b, 0, 0x100000000); }, .result = 13},
      {.name = "Ch 4 before the count",
       .call = [](auto& a, uint64_t b) { return a.DAC_OutputCounts(b, 4, 0x100000000); },
       .result = 1413},
      {.name = "the ranges are neither read nor changed",
       .before = AllOnRange1,
       .call = [](auto& a, uint64_t b) { return a.DAC_OutputCounts(b, 1, 0); },
       .result = 0,
       .sent = {0x00310000},
       .ranges = {{1, 1, 1, 1}}},
      {.name = "failed write",
       .faults = {FailDacWrite()},
       .call = [](auto& a, uint64_t b) { return a.DAC_OutputCounts(b, 2, 7); },
       .result = 1167,
       .sent = {0x00320007}},
      {.name = "stdcall twin: the 64-bit count in two words",
       .call = [](auto& a, uint64_t b) { return a.VBDAC_OutputCounts(b, 1, 0xABCD); },
       .result = 0,
       .sent = {0x0031ABCD}},
  };
}
// Each case becomes a test of its own in the OutputCounts suite.
DAC_TABLE(OutputCounts);

// Volts that scale to exactly `steps` counts on a range of this span.
constexpr double VoltsOfSteps(double steps, double span) { return steps * span / 65536; }

std::vector<DacCase> OutputVCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // This builds a setup call that puts every output on one range, using the all-channel form.
  auto onRange = [](uint32_t range) -> Call {
    return [range](auto& a, uint64_t b) { return a.DAC_SetRange1(b, All, range); };
  };
  // This builds the call under test, which writes the given volts to one channel or to all of
  // them.
  auto volts = [](uint32_t ch, double v) -> Call {
    return [ch, v](auto& a, uint64_t b) { return a.DAC_OutputV(b, ch, v); };
  };
  return {
      {.name = "never set: -10 V to +10 V", .call = volts(0, 0.0), .result = 0, .sent = {0x00308000}},
      {.name = "range 1: 2.5 V", .before = onRange(1), .call = volts(0, 2.5), .result = 0, .sent = {0x00304000}},
      {.name = "range 1: 10 V is one count too many", .before = onRange(1), .call = volts(0, 10.0), .result = 13},
      {.name = "range 1: -1 V", .before = onRange(1), .call = volts(0, -1.0), .result = 13},
      {.name = "range 3: -10 V", .before = onRange(3), .call = volts(1, -10.0), .result = 0, .sent = {0x00310000}},
      {.name = "range 3: +10 V", .before = onRange(3), .call = volts(1, 10.0), .result = 13},
      {.name = "range 3: 9.9998 V", .before = onRange(3), .call = volts(1, 9.9998), .result = 0, .sent = {0x0031FFFF}},
      {.name = "range 0: 1.5 rounds to 2",
       .before = onRange(0),
       .call = volts(2, VoltsOfSteps(1.5, 5)),
       .result = 0,
       .sent = {0x00320002}},
      {.name = "range 0: 0.5 rounds to 0",
       .before = onRange(0),
       .call = volts(2, VoltsOfSteps(0.5, 5)),
       .result = 0,
       .sent = {0x00320000}},
      {.name = "range 0: 2.5 rounds to 2",
       .before = onRange(0),
       .call = volts(2, VoltsOfSteps(2.5, 5)),
       .result = 0,
       .sent = {0x00320002}},
      {.name = "range 3: -0.5 rounds to 0 before the offset",
       .call = volts(3, VoltsOfSteps(-0.5, 20)),
       .result = 0,
       .sent = {0x00338000}},
      {.name = "range 3: -1.5 rounds to -2",
       .call = volts(3, VoltsOfSteps(-1.5, 20)),
       .result = 0,
       .sent = {0x00337FFE}},
      {.name = "all channels: each with its own range and command",
       .before =
           [](auto& a, uint64_t b) {
             // Codes 0 to 3 give each output a different range. So 1.25 V to all channels gives
             // four different counts, each in its own single-channel word.
             const uint32_t codes[] = {0, 1, 2, 3};
             return a.DAC_SetRangeAll(b, 4, codes);
           },
       .call = volts(All, 1.25),
       .result = 0,
       .sent = {0x00304000, 0x00312000, 0x0032A000, 0x00339000}},
      {.name = "all channels: a channel out of range stops there",
       .before =
           [](auto& a, uint64_t b) {
             // Channels 0 and 1 get 2.5 V on range 1, which is 0x4000, and stay written. Channel 2
             // is on range 4, whose span is 5, and refuses 2.5 V with 13, so channel 3 gets no
             // word.
             const uint32_t codes[] = {1, 1, 4, 1};
             return a.DAC_SetRangeAll(b, 4, codes);
           },
       .call = volts(All, 2.5),
       .result = 13,
       .sent = {0x00304000, 0x00314000}},
      {.name = "all channels: a failed write stops there",
       .faults = {FailDacWrite(2)},
       .call = volts(All, 0.0),
       .result = 1167,
       .sent = {0x00308000, 0x00318000}},
      {.name = "NaN", .call = volts(All, nan), .result = 13},
      {.name = "+infinity", .call = volts(0, inf), .result = 13},
      {.name = "-infinity", .call = volts(0, -inf), .result = 13},
      {.name = "beyond the 64-bit range", .call = volts(0, 1e300), .result = 13},
      {.name = "below the 64-bit range", .call = volts(All, -1e300), .result = 13},
      {.name = "the largest double", .call = volts(0, std::numeric_limits<double>::max()), .result = 13},
      {.name = "Ch 4 before the volts", .call = volts(4, nan), .result = 1413},
      {.name = "no such board",
       .call = [](auto& a, uint64_t b) { return a.DAC_OutputV(b + 2, 0, 0.0); },
       .result = 1413},
      {.name = "stdcall twin: the double in two words",
       .call = [](auto& a, uint64_t b) { return a.VBDAC_OutputV(b, 2, -10.0); },
       .result = 0,
       .sent = {0x00320000}},
  };
}
// Each case becomes a test of its own in the OutputV suite.
DAC_TABLE(OutputV);

// This fixture serves the two tests that are not tables.
class Dac : public AdcTestBase {};

// Halves still round to even, and a quotient is rounded once, whatever
// floating-point settings the caller left.
TEST_F(Dac, RoundingIgnoresTheCallersFloatSettings) {
  LoadBoards({QelConfig()});
  // Outputs 0 and 1 go on range 0, which has a span of 5 V, and outputs 2 and 3 go on range 3,
  // which spans -10 V to +10 V.
  ASSERT_EQ(lib.DAC_SetRangeAll(0, 4, std::array<uint32_t, 4>{0, 0, 3, 3}.data()), 0u);
  struct Case {
    uint32_t ch;
    double volts;
    uint32_t word;
  };
  // The halves test ties to even (0.5 gives 0, 1.5 and 2.5 give 2). For 0.1 V on range 3, 0.1 *
  // 65536 / 20 = 327.68 steps, which rounds to 328 = 0x148; added to 0x8000 this gives 0x8148.
  const Case cases[] = {
      {0, VoltsOfSteps(0.5, 5), 0x00300000},
      {0, VoltsOfSteps(1.5, 5), 0x00300002},
      {1, VoltsOfSteps(2.5, 5), 0x00310002},
      {2, VoltsOfSteps(-0.5, 20), 0x00328000},
      {3, VoltsOfSteps(-1.5, 20), 0x00337FFE},
      {3, 9.9998, 0x0033FFFF},
      {2, 0.1, 0x00328148},  // 327.68 steps
  };
  // The whole list runs again under each setting. The log is cleared before each case, so each
  // case expects exactly one word.
  floattest::UnderEachHostileSetting([&] {
    for (const Case& c : cases) {
      Board(0).ClearLog();
      EXPECT_EQ(lib.DAC_OutputV(0, c.ch, c.volts), 0u);
      EXPECT_EQ(SentTo(Board(0)), std::vector<Sent>{W32(DACCommand, c.word)}) << c.volts << " V";
    }
  });
}

// What the board puts out is what the client asked for: each output on its
// own range, within half a count of the volts written.
TEST_F(Dac, BoardDrivesWhatWasAsked) {
  // Both maps are checked against the state the simulated board keeps for each output, not against
  // the words sent.
  LoadBoards({QelConfig(), PelmarConfig()});
  // The span in volts of each range index, used only for the half-count tolerance.
  constexpr double Span[5] = {5, 10, 10, 20, 5};
  struct Out {
    uint32_t range;
    double volts;
  };
  // Each output uses a different range, including range 4, so a mix-up between channels would
  // show.
  const Out outs[4] = {{0, 3.0}, {1, 7.5}, {2, -4.0}, {4, 1.0}};
  for (uint64_t iBoard : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(testing::Message() << "board " << iBoard);
    sim::AnalogBoard& board = Board(iBoard);
    const uint32_t codes[] = {outs[0].range, outs[1].range, outs[2].range, outs[3].range};
    ASSERT_EQ(lib.DAC_SetRangeAll(iBoard, 4, codes), 0u);
    for (uint32_t ch = 0; ch < 4; ++ch) ASSERT_EQ(lib.DAC_OutputV(iBoard, ch, outs[ch].volts), 0u);
    for (unsigned ch = 0; ch < 4; ++ch) {
      const sim::DacOutputState out = board.DacOutput(ch);
      // Example: range 4 spans 5 V, so half a count is 0.5 * 5 / 65536, about 38 microvolts.
      const double halfCount = 0.5 * Span[outs[ch].range] / 65536;
      EXPECT_EQ(out.range, outs[ch].range) << "output " << ch;
      EXPECT_NEAR(out.Volts(), outs[ch].volts, halfCount) << "output " << ch;
      // The ranges were set once by the single SetRangeAll call, and each output received one
      // write.
      EXPECT_EQ(out.rangeSets, 1u);
      EXPECT_EQ(out.writes, 1u);
    }
    // A single all-channel word must update every output, which raises each output's write count
    // to 2.
    ASSERT_EQ(lib.DAC_OutputCounts(iBoard, All, 0x1234), 0u);
    for (unsigned ch = 0; ch < 4; ++ch) {
      EXPECT_EQ(board.DacOutput(ch).count, 0x1234) << "output " << ch;
      EXPECT_EQ(board.DacOutput(ch).writes, 2u) << "output " << ch;
    }
    EXPECT_EQ(board.RefusedDacCommands(), 0u);
  }
}

}  // namespace
