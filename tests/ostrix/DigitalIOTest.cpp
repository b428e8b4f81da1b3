// The digital exports: inputs read and peeked, latches, timestamp, debounce,
// outputs, readback and PWM, with the exact requests each sends.
#include <functional>
#include <string>
#include <vector>

#include "platform/devices/Clock.h"
#include "tests/support/OstrixLib.h"

namespace {

using namespace ostrixtest;
namespace simclock = winsim::clock;

// The wIndex of every debounce request, whether it sets all inputs, one input or a mask of them.
// Output writes carry 0 or 1 there instead, and PWM requests carry their channel word.
constexpr uint16_t Debounce = 0xFFFF;

class DigitalIO : public OneCardOnVirtualClock {};

// Each row gives a call, the result it must return and the exact requests it sends; a refused call
// sends none. PWM arguments are checked before the card: duty 255 or -2 on bad card 5 answers 87,
// not 2. For debounce the card comes first, so input 9 on card 5 answers 2.
TEST_F(DigitalIO, WritesSendOneRequestOrNone) {
  sim::UsbCard& card = LoadCard();
  // How the words are packed. A one-output write puts the output number in the high byte and 1 for
  // any non-zero value in the low byte, so output 3 from 5 gives 0x0301. Debounce puts the input
  // mask in the high byte (0xFF for all); input 7 with 0x130 gives 0x8030. PWM puts duty over
  // period and sends channel | 0x100 as wIndex. Channel 0xFEFF would become 0xFFFF, the debounce
  // index, so it is refused.
  ExpectRequests(card, {
      {"all outputs, low byte", [&] { return lib.DO_WriteAll(0, 0x1A5); }, 0, {Control(0x40, 0x10, 0xA5, 0, 0)}},
      {"output 3 on from 5", [&] { return lib.DO_Write1(0, 3, 5); }, 0, {Control(0x40, 0x10, 0x0301, 1, 0)}},
      {"output 7 off, twin", [&] { return lib.VBDO_Write1(0, 0x107, 0); }, 0, {Control(0x40, 0x10, 0x0700, 1, 0)}},
      {"output 8", [&] { return lib.DO_Write1(0, 8, 1); }, 1413, {}},
      {"debounce all", [&] { return lib.DI_SetDebounceAll(0, 0x20); }, 0, {Control(0x40, 0x10, 0xFF20, Debounce, 0)}},
      {"debounce input 0", [&] { return lib.DI_SetDebounce1(0, 0, 0x20); }, 0,
       {Control(0x40, 0x10, 0x0120, Debounce, 0)}},
      {"debounce input 7, twin", [&] { return lib.VBDI_SetDebounce1(0, 0x107, 0x130); }, 0,
       {Control(0x40, 0x10, 0x8030, Debounce, 0)}},
      {"debounce input 8", [&] { return lib.DI_SetDebounce1(0, 8, 0x20); }, 1413, {}},
      {"debounce input 40", [&] { return lib.DI_SetDebounce1(0, 40, 0x20); }, 1413, {}},
      {"debounce input 9, bad card first", [&] { return lib.DI_SetDebounce1(5, 9, 0x20); }, 2, {}},
      {"debounce some", [&] { return lib.DI_SetDebounceSome(0, 0x181, 0x05); }, 0,
       {Control(0x40, 0x10, 0x8105, Debounce, 0)}},
      {"PWM duty -1", [&] { return lib.DO_SetPWM(0, 3, 7, -1); }, 0, {Control(0x40, 0x10, 0xFF07, 0x103, 0)}},
      {"PWM channel 0x100", [&] { return lib.VBDO_SetPWM(0, 0x100, 0x107, 10); }, 0,
       {Control(0x40, 0x10, 0x0A07, 0x100, 0)}},
      {"PWM duty 254", [&] { return lib.DO_SetPWM(0, 0x1FF, 0, 254); }, 0, {Control(0x40, 0x10, 0xFE00, 0x1FF, 0)}},
      {"PWM duty 255, bad card", [&] { return lib.DO_SetPWM(5, 3, 7, 255); }, 87, {}},
      {"PWM duty -2, bad card", [&] { return lib.DO_SetPWM(5, 3, 7, -2); }, 87, {}},
      {"PWM channel naming debounce", [&] { return lib.DO_SetPWM(0, 0xFEFF, 7, 1); }, 87, {}},
      {"PWM channel 0xFFFF, bad card", [&] { return lib.DO_SetPWM(5, 0xFFFF, 7, 1); }, 87, {}},
      {"outputs, bad card", [&] { return lib.DO_WriteAll(5, 1); }, 2, {}},
  });
  // The board took what was sent.
  EXPECT_EQ(card.Outputs(), 0x2D);
  // Outputs trace 0xA5, then 0xAD with output 3 on, then 0x2D with output 7 off. Duty -1 reaches
  // the board as 0xFF. The twin's channel 0x100 lands in Pwm(0), with its period 0x107 cut to 7.
  EXPECT_EQ(card.Pwm(3), (sim::UsbPwmSetting{0xFF, 7}));
  EXPECT_EQ(card.Pwm(0), (sim::UsbPwmSetting{10, 7}));
  // Debounce all set every input to 0x20 and input 7 then to 0x30. The mask 0x81 with value 5
  // ended at inputs 0 and 7.
  EXPECT_EQ(card.Debounce(), (std::array<uint8_t, 8>{5, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 5}));
}

// Inputs 0x0B set bits 0, 1 and 3. A set bit comes back as -1, not 1, and a clear bit as 0. Peeks
// send wValue 0 and reads wValue 1, each asking for 7 bytes; the timestamp asks for 4.
TEST_F(DigitalIO, ReadsTakeTheirBytesOfTheStatusRecord) {
  sim::UsbCard& card = LoadCard();
  card.SetInputs(0x0B);
  ASSERT_EQ(card.Inputs(), 0x0B);
  // That is 0x1234 ms on the virtual clock, so the card's 16-bit timestamp must be at least
  // 0x1234.
  simclock::AdvanceMicroseconds(0x1234 * 1000);

  uint8_t byte = 0x77;
  EXPECT_EQ(lib.DI_PeekAll(0, &byte), 0u);
  EXPECT_EQ(byte, 0x0B);
  int32_t bit = 7;
  EXPECT_EQ(lib.DI_Peek1(0, 3, &bit), 0u);
  EXPECT_EQ(bit, -1);
  EXPECT_EQ(lib.DI_Peek1(0, 2, &bit), 0u);
  EXPECT_EQ(bit, 0);
  // Only the low byte of the bit word counts, through both forms.
  EXPECT_EQ(lib.DI_Read1(0, 0x103, &bit), 0u);
  EXPECT_EQ(bit, -1);
  bit = 7;
  EXPECT_EQ(lib.VBDI_Read1(0, 0x103, &bit), 0u);
  EXPECT_EQ(bit, -1);
  EXPECT_EQ(lib.VBDI_Peek1(0, 0x102, &bit), 0u);
  EXPECT_EQ(bit, 0);
  uint16_t timestamp = 0;
  EXPECT_EQ(lib.DI_ReadTimestamp(0, &timestamp), 0u);
  EXPECT_EQ(timestamp, card.Timestamp());
  EXPECT_GE(timestamp, 0x1234);
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{Control(0xC0, 0x10, 0, 0, 7), Control(0xC0, 0x10, 0, 0, 7),
                                             Control(0xC0, 0x10, 0, 0, 7), Control(0xC0, 0x10, 1, 0, 7),
                                             Control(0xC0, 0x10, 1, 0, 7), Control(0xC0, 0x10, 0, 0, 7),
                                             Control(0xC0, 0x10, 0, 0, 4)}));

  // The latches: rose 0x0B since power-on; a read clears them.
  card.SetInputs(0x0A);
  card.ClearLog();
  uint8_t rose = 0, fell = 0;
  EXPECT_EQ(lib.DI_ReadLatched(0, &rose, &fell), 0u);
  EXPECT_EQ(rose, 0x0B);
  // Only bit 0 went from 1 to 0, in the change from 0x0B to 0x0A.
  EXPECT_EQ(fell, 0x01);
  EXPECT_EQ(lib.DI_ReadLatched(0, &rose, &fell), 0u);
  EXPECT_EQ(rose, 0);
  EXPECT_EQ(fell, 0);
  EXPECT_EQ(lib.DI_ReadAll(0, &byte), 0u);
  EXPECT_EQ(byte, 0x0A);

  ASSERT_EQ(lib.DO_WriteAll(0, 0x3C), 0u);
  card.ClearLog();
  EXPECT_EQ(lib.DO_ReadbackAll(0, &byte), 0u);
  EXPECT_EQ(byte, 0x3C);
  // The write's own request was cleared from the log first. Readback asks with wIndex 1 for 64
  // bytes, where the input reads ask for 7.
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{Control(0xC0, 0x10, 0, 1, 64)}));
}

// Calls `read` with an output preset to 0x77 and hands back what it left
// there.
template <typename T, typename Read>
TResultCode LeftIn(uint32_t& out, Read read) {
  // The preset 0x77 tells a call that never wrote its output apart from one that zeroed it, as a
  // failed request must.
  T value = 0x77;
  const TResultCode result = read(&value);
  out = value;
  return result;
}

// Every read answers a failed request, a reply short of what it asks for
// and a bad card number alike, leaving what the table says in its output.
TEST_F(DigitalIO, FailedReadsAnswer13) {
  sim::UsbCard& card = LoadCard();
  card.SetInputs(0xFF);
  ASSERT_EQ(lib.DO_WriteAll(0, 0xFF), 0u);
  struct Read {
    std::string what;
    // The wIndex of the read's request, which the faults below match on; asked is the length it
    // requests.
    uint16_t wIndex;
    uint32_t asked;
    std::function<TResultCode(int32_t, uint32_t&)> call;  // the output's value after the call
  };
  const Read reads[] = {
      {"DI_ReadAll", 0, 7, [&](int32_t n, uint32_t& out) {
         return LeftIn<uint8_t>(out, [&](uint8_t* v) { return lib.DI_ReadAll(n, v); });
       }},
      {"DI_PeekAll", 0, 7, [&](int32_t n, uint32_t& out) {
         return LeftIn<uint8_t>(out, [&](uint8_t* v) { return lib.VBDI_PeekAll(n, v); });
       }},
      {"DI_ReadLatched", 0, 9, [&](int32_t n, uint32_t& out) {
         uint32_t latch2 = 0;
         const TResultCode r = LeftIn<uint8_t>(out, [&](uint8_t* l1) {
           return LeftIn<uint8_t>(latch2, [&](uint8_t* l2) { return lib.DI_ReadLatched(n, l1, l2); });
         });
         // The two latch outputs must agree. A mismatch becomes 0xBAD, so one value checks both.
         if (latch2 != out) out = 0xBAD;
         return r;
       }},
      {"DI_ReadTimestamp", 0, 4, [&](int32_t n, uint32_t& out) {
         return LeftIn<uint16_t>(out, [&](uint16_t* v) { return lib.DI_ReadTimestamp(n, v); });
       }},
      {"DO_ReadbackAll", 1, 64, [&](int32_t n, uint32_t& out) {
         return LeftIn<uint8_t>(out, [&](uint8_t* v) { return lib.DO_ReadbackAll(n, v); });
       }},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.what);
    uint32_t out = 0;
    // A bad card number leaves the output alone.
    EXPECT_EQ(read.call(5, out), 2u);
    EXPECT_EQ(out, 0x77u);
    // Readback's fault count uses 1 against its 64 asked. Every other read uses one less than it
    // asks: 6 of 7 for the input reads, 8 of 9 for the latches, 3 of 4 for the timestamp. The
    // fault's byte count is 38 plus this.
    const uint32_t short_by_one = read.wIndex == 1 ? 1 : read.asked - 1;
    for (const sim::UsbFault& fault :
         {sim::UsbFault{.bmRequestType = 0xC0, .wIndex = read.wIndex, .error = ERROR_IO_DEVICE},
          sim::UsbFault{.bmRequestType = 0xC0,
                        .wIndex = read.wIndex,
                        .action = sim::UsbFault::Action::ShortReply,
                        .bytes = 38 + short_by_one}}) {
      card.AddFault(fault);
      // Both the I/O error and the short reply must answer 13 and zero the output. The bad card
      // number above leaves 0x77 instead.
      EXPECT_EQ(read.call(0, out), 13u);
      EXPECT_EQ(out, 0u);
      card.ClearFaults();
    }
  }
  // The one-bit reads clear their output before anything else.
  int32_t bit = 7;
  // Here a bad card leaves 0, not the preset, since the one-bit output is cleared first.
  EXPECT_EQ(lib.DI_Read1(5, 1, &bit), 2u);
  EXPECT_EQ(bit, 0);
  bit = 7;
  card.ClearLog();
  // Bit 8 is refused with 1413 even on bad card 5, so the bit range is checked before the card.
  // Debounce checks them the other way round.
  EXPECT_EQ(lib.DI_Peek1(5, 8, &bit), 1413u);
  EXPECT_EQ(bit, 0);
  card.AddFault({.bmRequestType = 0xC0, .error = ERROR_IO_DEVICE});
  bit = 7;
  EXPECT_EQ(lib.DI_Read1(0, 0, &bit), 13u);
  EXPECT_EQ(bit, 0);
  // The log holds only the faulted read's request; the refused peek sent nothing.
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{Control(0xC0, 0x10, 1, 0, 7)}));
}

}  // namespace
