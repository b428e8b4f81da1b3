// The stdcall twins: each must hand every argument to its plain form
// unchanged. A row per twin calls the plain form and then the twin with
// arguments that any slip would change: board 1 of two, sequencer 1, 16-bit
// arguments with both bytes set (a channel or count above 0xFF is refused,
// not taken as its low byte), distinct values per argument, and a board
// index whose high word is set, which must give 1413 with nothing sent. Both
// forms must show the same stated result, requests and outputs.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "tests/veyra/AcquireTestSupport.h"

namespace {

using namespace acqtest;

constexpr uint64_t HighWordBoard = 0x100000001;
constexpr uint32_t Invalid = 0xAA55AA55;
constexpr uint16_t Plain = 0x134;                // a storage cell: its offset has both bytes set
constexpr uint32_t OffsetArg = 0x10000 | Plain;  // only the low 16 bits address
constexpr uint32_t CellValue = 0x8BADF00D;
constexpr uint32_t Over8Bits = 0x102;  // counts and channels with a high byte
constexpr uint32_t Ranges3 = 0x33333333;

// Board 0 on a 32-bit map, board 1 on the 16-bit map with a clock, base
// addresses and ID of its own, so a request or answer of the wrong board
// shows.
sim::AnalogBoardConfig BoardOne() {
  return {.deviceId = 0x1100,
          .clockRate = 20'000'000,
          .barBase = {0xE0000000, 0xE0001000, 0xE0002000, 0xE0003000, 0xE0004000, 0xE0005000}};
}

// What a call leaves in the caller's memory, cleared before each call.
struct Outputs {
  uint8_t u8[Over8Bits + 2];
  uint16_t u16[Over8Bits + 2];
  uint32_t u32[Over8Bits + 2];
  uint16_t status[Over8Bits + 2];
  uint16_t stamps[Over8Bits + 2];
  double volts[Over8Bits + 2];
  uint32_t word;
  uint64_t wide;
  double real;
  void* handle;
  OVERLAPPED record;
  void Fill() {
    std::fill(std::begin(u8), std::end(u8), uint8_t{0xAA});
    std::fill(std::begin(u16), std::end(u16), uint16_t{0xAAAA});
    std::fill(std::begin(u32), std::end(u32), 0xAAAAAAAAu);
    std::fill(std::begin(status), std::end(status), uint16_t{0xAAAA});
    std::fill(std::begin(stamps), std::end(stamps), uint16_t{0xAAAA});
    std::fill(std::begin(volts), std::end(volts), 99.0);
    word = 0xAAAAAAAA;
    wide = ~uint64_t{0};
    real = 99.0;
    handle = nullptr;
    record = OVERLAPPED{};
  }
};

class Twins;
// The call in the plain form or the twin, on board index b.
using Call = std::function<uint64_t(Twins&, bool twin, uint64_t b)>;
using Step = std::function<void(Twins&)>;

struct TwinCase {
  const char* name;
  Call call;
  uint64_t result;
  // Requests board 1 must see; nullopt where the engine's threads add their
  // own. Board 0 must see none in any case.
  std::optional<std::vector<Sent>> sent;
  Step check{};   // the outputs after the call on board 1
  Step before{};  // made before each form's call, its requests not counted
  Step after{};   // undoes what the call started
  bool takesBoard = true;
  uint64_t highWordResult = ERROR_INVALID_INDEX;
};

// Keeps the parameter's bytes out of the listed test names.
void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class Twins : public AcquireTestBase, public testing::WithParamInterface<TwinCase> {
 public:
  void SetUp() override { SetUpWith({PelmarConfig(), BoardOne()}); }
  // For the rows, which are plain functions.
  using AdcTestBase::Board;
  using VeyraTest::lib;
  Outputs out{};
  // Fills sequencer 1 of board 1 with `n` counting words and streams them
  // into its final pool, in chunks of `n`.
  void Collect(uint32_t n) {
    ChunkSamples(1, 1, n);
    Board(1).PushFifo(1, Counting(0, n));
    ASSERT_EQ(lib.ADC_AcquireStream(1, 1), 0u);
    Pump(1, [&] { return Drained(1, 1); });
  }
  void EndSequencerOne() { EXPECT_EQ(lib.ADC_AcquireEnd(1, 1), 0u); }
};

#define FORM(name) (twin ? t.lib.VB##name : t.lib.name)

// The 16-bit map's scan of both sequencers on range index 3, its channels
// single-ended from the idle control word.
std::vector<Sent> ScanOnRange3() {
  std::vector<Sent> sent{W32(ChannelRanges(0), Ranges3), W32(ChannelRanges(1), Ranges3)};
  for (unsigned s = 0; s < 2; ++s) {
    sent.push_back(W32(FIFOData(s), 0));
    sent.push_back(R16(SequencerControl(s)));
    for (uint32_t c = 0; c < 15; ++c) sent.push_back(W16(SequencerControl(s), 0x8DCE | std::min(c, 7u) << 12));
    for (int i = 0; i < 15; ++i) sent.push_back(R32(FIFOData(s)));
    sent.push_back(W32(FIFOData(s), 0));
  }
  return sent;
}

// Board 1's inputs: channel 5 of sequencer 1 at 1 V, of sequencer 0 at
// -0.5 V. On range index 3 a count is 2.56 V / 32768.
void SetInputs(Twins& t) {
  t.Board(1).SetChannelVolts(1, 5, 1.0);
  t.Board(1).SetChannelVolts(0, 5, -0.5);
}
constexpr uint32_t RawOneVolt = 0x00530000 | 12800;
constexpr uint32_t RawMinusHalf = 0x00530000 | 0xE700;

// The repeated reads and writes of each width, of the cell's value or of
// 0x1234ABCD cut to the width.
#define INS_ROW(bits)                                                                                          \
  {.name = "PIO_INS" #bits,                                                                                    \
   .call = [](Twins& t, bool twin,                                                                             \
              uint64_t b) -> uint64_t { return FORM(PIO_INS##bits)(b, OffsetArg, Over8Bits, t.out.u##bits); }, \
   .result = 0,                                                                                                \
   .sent = std::vector<Sent>{{ReadBlock, Plain, bits / 8, 0, Over8Bits}},                                      \
   .check = [](Twins& t) {                                                                                     \
     EXPECT_EQ(t.out.u##bits[Over8Bits - 1], uint##bits##_t(CellValue));                                      \
     EXPECT_EQ(t.out.u##bits[Over8Bits], uint##bits##_t(0xAAAAAAAA));                                         \
   }}
#define OUTS_ROW(bits)                                                     \
  {.name = "PIO_OUTS" #bits,                                               \
   .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t {               \
     const uint##bits##_t v = uint##bits##_t(0x1234ABCD);                  \
     EXPECT_EQ(FORM(PIO_OUTS##bits)(b, OffsetArg, 0x101, &v), 50u);        \
     return FORM(PIO_OUTS##bits)(b, OffsetArg, 1, &v);                     \
   },                                                                      \
   .result = 0,                                                            \
   .sent = std::vector<Sent>{{Write, Plain, bits / 8, uint##bits##_t(0x1234ABCD)}}}

// What the counts and volts forms share: the samples delivered, the low
// words of the counting pattern in the status array and zero stamps, and
// nothing past DataCt.
void ExpectCountsSplit(Twins& t) {
  EXPECT_EQ(t.out.word, Over8Bits);
  EXPECT_EQ(t.out.status[Over8Bits - 1], Over8Bits - 1);
  EXPECT_EQ(t.out.stamps[Over8Bits - 1], 0u);
  EXPECT_EQ(t.out.status[Over8Bits], 0xAAAAu);
  EXPECT_EQ(t.out.stamps[Over8Bits], 0xAAAAu);
}

void StartDma(Twins& t) {
  uint8_t start = sim::DmaControlStart;
  ASSERT_EQ(t.lib.PIO_DMAPiongControl(1, &start, 1, nullptr), 0u);
}
void StreamOnOne(Twins& t) { ASSERT_EQ(t.lib.ADC_AcquireStream(1, 1), 0u); }
void EndOnOne(Twins& t) { t.EndSequencerOne(); }
void CollectOnOne(Twins& t) { t.Collect(Over8Bits + 14); }

const TwinCase Cases[] = {
    {.name = "BRD_GetHighestBoardIndex",
     .call = [](Twins& t, bool twin, uint64_t) -> uint64_t { return FORM(BRD_GetHighestBoardIndex)(); },
     .result = 1,
     .sent = std::vector<Sent>{},
     .takesBoard = false},
    {.name = "BRD_GetDeviceID",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(BRD_GetDeviceID)(b, &t.out.word); },
     .result = 0,
     .sent = std::vector<Sent>{},
     .check = [](Twins& t) { EXPECT_EQ(t.out.word, 0x1100u); }},
    // The name, if a card list has one for the board (a missing card list
    // gives 67, counted as none), fills its length of units and the rest of
    // the W form's buffer is cleared, up to BufChars and no further.
    {.name = "BRD_GetNameW",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           t.out.word = 0xAAAA;
           const uint32_t r = FORM(BRD_GetNameW)(b, Over8Bits, t.out.u16, &t.out.word);
           return r == ERROR_BAD_NET_NAME ? 0 : r;
         },
     .result = 0,
     .sent = std::vector<Sent>{},
     .check =
         [](Twins& t) {
           const uint32_t length = t.out.word;
           ASSERT_LT(length, Over8Bits);
           for (uint32_t i = 0; i < length; ++i) EXPECT_NE(t.out.u16[i], 0u) << "unit " << i;
           for (uint32_t i = length; i < Over8Bits; ++i) EXPECT_EQ(t.out.u16[i], 0u) << "unit " << i;
           EXPECT_EQ(t.out.u16[Over8Bits], 0xAAAAu) << "written past BufChars";
         }},
    {.name = "BRD_GetNameA",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           t.out.word = 0xAAAA;
           const uint32_t r = FORM(BRD_GetNameA)(b, Over8Bits, reinterpret_cast<char*>(t.out.u8), &t.out.word);
           return r == ERROR_BAD_NET_NAME ? 0 : r;
         },
     .result = 0,
     .sent = std::vector<Sent>{},
     .check =
         [](Twins& t) {
           const uint32_t length = t.out.word;
           ASSERT_LT(length, Over8Bits);
           for (uint32_t i = 0; i < length; ++i) EXPECT_NE(t.out.u8[i], 0xAAu) << "byte " << i;
           EXPECT_EQ(t.out.u8[length], 0xAAu) << "written past the name";
         }},
    {.name = "BRD_GetSerialNumber",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(BRD_GetSerialNumber)(b, &t.out.wide); },
     .result = ERROR_NOT_SUPPORTED,
     .sent = std::vector<Sent>{},
     .check = [](Twins& t) { EXPECT_EQ(t.out.wide, 0u); }},
    {.name = "BRD_Reset",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(BRD_Reset)(b); },
     .result = 0,
     .sent = std::vector<Sent>{{Write, 0x00, 1, 0xFF}}},

    {.name = "PIO_In8",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_In8)(b, OffsetArg); },
     .result = 0x0D,
     .sent = std::vector<Sent>{{Read, Plain, 1}},
     .highWordResult = Invalid},
    {.name = "PIO_In16",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_In16)(b, OffsetArg); },
     .result = 0xF00D,
     .sent = std::vector<Sent>{{Read, Plain, 2}},
     .highWordResult = Invalid},
    {.name = "PIO_In32",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_In32)(b, OffsetArg); },
     .result = CellValue,
     .sent = std::vector<Sent>{{Read, Plain, 4}},
     .highWordResult = Invalid},
    {.name = "PIO_Out8",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_Out8)(b, OffsetArg, 0x1234ABCD); },
     .result = 0,
     .sent = std::vector<Sent>{{Write, Plain, 1, 0xCD}}},
    {.name = "PIO_Out16",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_Out16)(b, OffsetArg, 0x1234ABCD); },
     .result = 0,
     .sent = std::vector<Sent>{{Write, Plain, 2, 0xABCD}}},
    {.name = "PIO_Out32",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_Out32)(b, OffsetArg, 0x1234ABCD); },
     .result = 0,
     .sent = std::vector<Sent>{{Write, Plain, 4, 0x1234ABCD}}},
    // A count above 0xFF: one block read of that many elements, no more.
    INS_ROW(8), INS_ROW(16), INS_ROW(32),
    // Count 0x101 is no single element; Count 1 writes the element.
    OUTS_ROW(8), OUTS_ROW(16), OUTS_ROW(32),
    // A latched interrupt ends the wait at once.
    {.name = "PIO_WaitForIRQ",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_WaitForIRQ)(b, 0xDEADBEEF); },
     .result = 0,
     .sent = std::vector<Sent>{{sim::IoctlWaitForIRQ}},
     .check = [](Twins& t) { EXPECT_FALSE(t.Board(1).InterruptLatched()); },
     .before = [](Twins& t) { t.Board(1).RaiseInterrupt(); }},
    {.name = "PIO_PollForIRQ",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_PollForIRQ)(b, 0xDEADBEEF); },
     .result = 0,
     .sent = std::vector<Sent>{{sim::IoctlPollForIRQ}}},
    {.name = "PIO_AbortIRQWait",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_AbortIRQWait)(b, 0xDEADBEEF); },
     .result = 0,
     .sent = std::vector<Sent>{{sim::IoctlAbortIRQWait}}},
    // A stop while stopped fails: the control byte went out.
    {.name = "PIO_DMAPiongControl",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           t.out.u8[0] = sim::DmaControlStop;
           t.out.word = Over8Bits;
           return FORM(PIO_DMAPiongControl)(b, t.out.u8, 1, &t.out.word);
         },
     .result = ERROR_CONNECTION_INVALID,
     .sent = std::vector<Sent>{{sim::IoctlDMAPiongControl}}},
    // A buffer of one transfer (0x100 bytes) takes it; cut to 8 bits it
    // could take nothing.
    {.name = "PIO_DMAPiongIn",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           t.out.record.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
           const uint32_t r = FORM(PIO_DMAPiongIn)(b, t.out.u32, 0x100, &t.out.record);
           if (r != ERROR_IO_PENDING) CloseHandle(t.out.record.hEvent);
           return r;
         },
     .result = ERROR_IO_PENDING,
     .sent = std::vector<Sent>{{sim::IoctlDMAPiongIn}},
     .check =
         [](Twins& t) {
           std::vector<uint32_t> words(64);
           for (uint32_t i = 0; i < 64; ++i) words[i] = 0xD0000 + i;
           t.Board(1).FeedDma(words);
           void* hDevice = nullptr;
           ASSERT_EQ(t.lib.PIO_GetDeviceHandle(1, &hDevice), 0u);
           DWORD bytes = 0;
           EXPECT_TRUE(GetOverlappedResult(hDevice, &t.out.record, &bytes, TRUE));
           CloseHandle(t.out.record.hEvent);
           EXPECT_EQ(bytes, 0x100u);
           EXPECT_EQ(std::vector<uint32_t>(t.out.u32, t.out.u32 + 64), words);
         },
     .before = StartDma},
    {.name = "PIO_GetDeviceHandle",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(PIO_GetDeviceHandle)(b, &t.out.handle); },
     .result = 0,
     .sent = std::vector<Sent>{},
     .check =
         [](Twins& t) {
           void* other = nullptr;
           ASSERT_EQ(t.lib.PIO_GetDeviceHandle(0, &other), 0u);
           EXPECT_NE(t.out.handle, nullptr);
           EXPECT_NE(t.out.handle, other) << "board 0's handle";
         }},
    // BAR 0x105 is above 5, not BAR 5.
    {.name = "PIO_QueryBARBase",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           EXPECT_EQ(FORM(PIO_QueryBARBase)(b, 0x105, &t.out.word), b == 1 ? 87u : 1413u);
           return FORM(PIO_QueryBARBase)(b, 5, &t.out.word);
         },
     .result = 0,
     .sent = std::vector<Sent>{{sim::IoctlQueryBARBase}},
     .check = [](Twins& t) { EXPECT_EQ(t.out.word, 0xE0005000u); }},

    // Channel 0x105 is refused; channel 5 of sequencer 1 gets range 3.
    {.name = "ADC_SetRange1",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           EXPECT_EQ(FORM(ADC_SetRange1)(b, 1, 0x105, 3), 1413u);
           return FORM(ADC_SetRange1)(b, 1, 5, 3);
         },
     .result = 0,
     .sent = std::vector<Sent>{R32(ChannelRanges(1)), W32(ChannelRanges(1), 0x00300000)}},
    // Count 0x103 reads all eight codes.
    {.name = "ADC_SetRangeAll",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           const uint32_t codes[8] = {1, 2, 3, 4, 5, 7, 0, 1};
           return FORM(ADC_SetRangeAll)(b, 1, 0x103, codes);
         },
     .result = 0,
     .sent = std::vector<Sent>{R32(ChannelRanges(1)), W32(ChannelRanges(1), 0x10754321)}},
    {.name = "ADC_SetRate",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_SetRate)(b, 1, 20000.0); },
     .result = 0,
     .sent = std::vector<Sent>{W32(RateDivisor(1), 1000)}},
    {.name = "ADC_GetRate",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_GetRate)(b, 1, &t.out.real); },
     .result = 0,
     .sent = std::vector<Sent>{R32(RateDivisor(1))},
     .check = [](Twins& t) { EXPECT_EQ(t.out.real, 125000.0); },
     .before = [](Twins& t) { t.Board(1).SetRegister(RateDivisor(1), 4, 160); }},
    // Count 0x103 is no channel count; three single-ended channels put 2 in
    // the channel field.
    {.name = "ADC_SetChannelCount",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           EXPECT_EQ(FORM(ADC_SetChannelCount)(b, 1, 0x103), 1413u);
           return FORM(ADC_SetChannelCount)(b, 1, 3);
         },
     .result = 0,
     .sent = std::vector<Sent>{R16(SequencerControl(1)), W16(SequencerControl(1), 0xACEE)}},
    // 0x100 is true, though its low byte is not.
    {.name = "ADC_SetDifferential",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_SetDifferential)(b, 0x100); },
     .result = 0,
     .sent = std::vector<Sent>{R16(SequencerControl(0)), W16(SequencerControl(0), 0xF4EE), R16(SequencerControl(1)),
                               W16(SequencerControl(1), 0xF4EE)}},
    {.name = "ADC_GetImmediateV",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           EXPECT_EQ(FORM(ADC_GetImmediateV)(b, 1, &t.out.real, 0x105, 3), 1413u);
           return FORM(ADC_GetImmediateV)(b, 1, &t.out.real, 5, 3);
         },
     .result = 0,
     .sent = ScanOnRange3(),
     .check = [](Twins& t) { EXPECT_EQ(t.out.real, 1.0); },
     .before = SetInputs},
    {.name = "ADC_GetImmediateRaw",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           EXPECT_EQ(FORM(ADC_GetImmediateRaw)(b, 1, &t.out.word, 0x105, 3), 1413u);
           return FORM(ADC_GetImmediateRaw)(b, 1, &t.out.word, 5, 3);
         },
     .result = 0,
     .sent = ScanOnRange3(),
     .check = [](Twins& t) { EXPECT_EQ(t.out.word, RawOneVolt); },
     .before = SetInputs},
    {.name = "ADC_GetImmediateScanV",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_GetImmediateScanV)(b, t.out.volts, 3); },
     .result = 0,
     .sent = ScanOnRange3(),
     .check =
         [](Twins& t) {
           EXPECT_EQ(t.out.volts[5], -0.5);
           EXPECT_EQ(t.out.volts[13], 1.0);
           EXPECT_EQ(t.out.volts[16], 99.0);
         },
     .before = SetInputs},
    {.name = "ADC_GetImmediateScanRaw",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_GetImmediateScanRaw)(b, t.out.u32, 3); },
     .result = 0,
     .sent = ScanOnRange3(),
     .check =
         [](Twins& t) {
           EXPECT_EQ(t.out.u32[5], RawMinusHalf);
           EXPECT_EQ(t.out.u32[13], RawOneVolt);
         },
     .before = SetInputs},

    // While sequencer 1 acquires it refuses new settings, after the
    // arguments are checked: type 0x101 is unknown, and a fixed chunk of
    // 0x100 bytes is no chunk of 0.
    {.name = "ADC_ConfigureAcquire",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           EXPECT_EQ(FORM(ADC_ConfigureAcquire)(b, 1, 0x101, 4), b == 1 ? 1004u : 1413u);
           return FORM(ADC_ConfigureAcquire)(b, 1, 1, 0x100);
         },
     .result = ERROR_BUSY,
     .sent = std::nullopt,
     .before = StreamOnOne,
     .after = EndOnOne},
    // The procedure is kept for sequencer 1: its next run has no data for
    // the data calls.
    {.name = "ADC_SetCallback",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           return FORM(ADC_SetCallback)(b, 1, RawCode, reinterpret_cast<void*>(&RawCallback));
         },
     .result = 0,
     .sent = std::vector<Sent>{},
     .check =
         [](Twins& t) {
           ASSERT_EQ(t.lib.ADC_AcquireStream(1, 1), 0u);
           EXPECT_EQ(t.lib.ADC_PollData(1, 1), ERROR_INVALID_FILTER_PROC);
           t.EndSequencerOne();
           EXPECT_EQ(t.lib.ADC_SetCallback(1, 1, 0xFFFFFFFF, nullptr), 0u);
         }},
    // A block of 0x100 samples, which is not a block of none.
    {.name = "ADC_AcquireBlock",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_AcquireBlock)(b, 1, 0x100); },
     .result = 0,
     .sent = std::nullopt,
     .check = [](Twins& t) { EXPECT_EQ(t.lib.ADC_AcquireEnd(1, 0), ERROR_NOT_READY); },
     .after = EndOnOne},
    {.name = "ADC_AcquireStream",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_AcquireStream)(b, 1); },
     .result = 0,
     .sent = std::nullopt,
     .check = [](Twins& t) { EXPECT_EQ(t.lib.ADC_AcquireEnd(1, 0), ERROR_NOT_READY); },
     .after = EndOnOne},
    {.name = "ADC_AcquireEnd",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_AcquireEnd)(b, 1); },
     .result = 0,
     .sent = std::nullopt,
     .check = [](Twins& t) { EXPECT_EQ(t.lib.ADC_AcquireEnd(1, 1), ERROR_NOT_READY); },
     .before = StreamOnOne},
    // 0x102 samples of the 0x110 waiting, into arrays of 0x104.
    {.name = "ADC_GetDataV",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           return FORM(ADC_GetDataV)(b, 1, Over8Bits, &t.out.word, t.out.volts, t.out.status, t.out.stamps);
         },
     .result = 0,
     .sent = std::nullopt,
     .check =
         [](Twins& t) {
           ExpectCountsSplit(t);
           EXPECT_EQ(t.out.volts[Over8Bits - 1], (Over8Bits - 1) * 10.24 / 32768);
           EXPECT_EQ(t.out.volts[Over8Bits], 99.0);
         },
     .before = CollectOnOne,
     .after = EndOnOne},
    {.name = "ADC_GetDataCounts",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           return FORM(ADC_GetDataCounts)(b, 1, Over8Bits, &t.out.word, t.out.u16, t.out.status, t.out.stamps);
         },
     .result = 0,
     .sent = std::nullopt,
     .check =
         [](Twins& t) {
           ExpectCountsSplit(t);
           EXPECT_EQ(t.out.u16[Over8Bits - 1], 1u);
           EXPECT_EQ(t.out.u16[Over8Bits], 0xAAAAu);
         },
     .before = CollectOnOne,
     .after = EndOnOne},
    {.name = "ADC_GetDataRaw",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           return FORM(ADC_GetDataRaw)(b, 1, Over8Bits, &t.out.word, t.out.u32);
         },
     .result = 0,
     .sent = std::nullopt,
     .check =
         [](Twins& t) {
           EXPECT_EQ(t.out.word, Over8Bits);
           EXPECT_EQ(std::vector<uint32_t>(t.out.u32, t.out.u32 + Over8Bits), Counting(0, Over8Bits));
           EXPECT_EQ(t.out.u32[Over8Bits], 0xAAAAAAAAu);
         },
     .before = CollectOnOne,
     .after = EndOnOne},
    {.name = "ADC_PollData",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_PollData)(b, 1); },
     .result = 0,
     .sent = std::nullopt,
     .before = CollectOnOne,
     .after = EndOnOne},
    {.name = "ADC_ClearData",
     .call = [](Twins& t, bool twin, uint64_t b) -> uint64_t { return FORM(ADC_ClearData)(b, 1); },
     .result = 0,
     .sent = std::nullopt,
     .check = [](Twins& t) { EXPECT_EQ(t.lib.ADC_PollData(1, 1), ERROR_HANDLE_EOF); },
     .before = CollectOnOne,
     .after = EndOnOne},

    // Channel 0x103 is refused; channel 3 gets range 1 ("U010").
    {.name = "DAC_SetRange1",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           EXPECT_EQ(FORM(DAC_SetRange1)(b, 0x103, 1), 1413u);
           return FORM(DAC_SetRange1)(b, 3, 0x30313055);
         },
     .result = 0,
     .sent = std::vector<Sent>{W32(0x04, 0x00630001)},
     .check = [](Twins& t) { EXPECT_EQ(t.Board(1).DacOutput(3).range, 1u); }},
    // Count 0x102 reads four codes.
    {.name = "DAC_SetRangeAll",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           const uint32_t codes[4] = {0, 1, 2, 4};
           return FORM(DAC_SetRangeAll)(b, Over8Bits, codes);
         },
     .result = 0,
     .sent = std::vector<Sent>{W32(0x04, 0x00600000), W32(0x04, 0x00610001), W32(0x04, 0x00620002),
                               W32(0x04, 0x00630004)}},
    // Both bytes of the count; 2^32 + 0x1234 is beyond 32 bits, not 0x1234.
    {.name = "DAC_OutputCounts",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           EXPECT_EQ(FORM(DAC_OutputCounts)(b, 2, 0x100001234), b == 1 ? 13u : 1413u);
           EXPECT_EQ(FORM(DAC_OutputCounts)(b, 0x102, 0x1234), 1413u);
           return FORM(DAC_OutputCounts)(b, 2, 0xABCD);
         },
     .result = 0,
     .sent = std::vector<Sent>{W32(0x04, 0x0032ABCD)},
     .check = [](Twins& t) { EXPECT_EQ(t.Board(1).DacOutput(2).count, 0xABCDu); }},
    // -7.5 V on the default -10 V to +10 V range: count 0x2000.
    {.name = "DAC_OutputV",
     .call =
         [](Twins& t, bool twin, uint64_t b) -> uint64_t {
           EXPECT_EQ(FORM(DAC_OutputV)(b, 0x101, 0.0), 1413u);
           return FORM(DAC_OutputV)(b, 1, -7.5);
         },
     .result = 0,
     .sent = std::vector<Sent>{W32(0x04, 0x00312000)}},
};

TEST_P(Twins, PassEveryArgumentUnchanged) {
  const TwinCase& c = GetParam();
  Board(1).SetRegister(Plain, 4, CellValue);
  for (const bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "stdcall twin" : "plain form");
    if (c.takesBoard) {
      ClearLogs();
      out.Fill();
      EXPECT_EQ(c.call(*this, twin, HighWordBoard), c.highWordResult) << "board index with its high word set";
      EXPECT_EQ(RequestsOnAllBoards(), 0u);
    }
    if (c.before) c.before(*this);
    ClearLogs();
    out.Fill();
    EXPECT_EQ(c.call(*this, twin, 1), c.result);
    if (c.sent) {
      EXPECT_EQ(SentTo(Board(1)), *c.sent);
    }
    EXPECT_EQ(SentTo(Board(0)), std::vector<Sent>{}) << "board 0 was addressed";
    if (c.check) c.check(*this);
    if (c.after) c.after(*this);
  }
}

INSTANTIATE_TEST_SUITE_P(Veyra, Twins, testing::ValuesIn(Cases), [](const testing::TestParamInfo<TwinCase>& info) {
  std::string name = info.param.name;
  std::erase(name, '_');
  return name;
});

}  // namespace
