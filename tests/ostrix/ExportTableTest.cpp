// The library's dynamic export table: every name of every function in its
// three forms (the fixture binds and compares them at load), the twins
// functions of their own, and nothing else of ours.
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/devices/Clock.h"
#include "tests/support/OstrixLib.h"
#if !defined(_WIN32)
#  include "tests/support/DynamicSymbols.h"
#endif

namespace {

// The plain fixture; the test below starts no card.
class ExportTable : public ostrixtest::OstrixTest {};

// Starting no card is enough. The twin check compares addresses only, and GetNumCards then has
// nothing to count.
TEST_F(ExportTable, EveryNameOfEveryFunctionInThreeForms) {
  StartAndLoad({});
// This expands once per export list entry, and the list's byte count is unused. A twin that was
// only another name for its C function would share its address and fail.
#define OSTRIX_CHECK_TWIN(name, bytes) \
  EXPECT_NE(reinterpret_cast<void*>(lib.VB##name), reinterpret_cast<void*>(lib.name)) << "VB" #name;
  Ostrix_EXPORT_LIST(OSTRIX_CHECK_TWIN)
#undef OSTRIX_CHECK_TWIN
  // The functions without arguments, through their twins.
  EXPECT_EQ(lib.VBGetNumCards(), 0);
  EXPECT_EQ(lib.VBOstrix_CloseAll(), 0u);
}

#if !defined(_WIN32)
TEST(ExportTableFile, NoOtherFunctionIsExported) {
  std::set<std::string> expected;
// Each function and each alias adds three names: plain, with a leading underscore and with VB in
// front. The set must match the library's dynamic exports exactly, so an extra exported symbol
// fails as surely as a missing one.
#define OSTRIX_NAMES(name, bytes) expected.insert({#name, "_" #name, "VB" #name});
#define OSTRIX_ALIAS_NAMES(alias, name, bytes) expected.insert({#alias, "_" #alias, "VB" #alias});
  Ostrix_EXPORT_LIST(OSTRIX_NAMES)
  Ostrix_EXPORT_ALIASES(OSTRIX_ALIAS_NAMES)
#undef OSTRIX_NAMES
#undef OSTRIX_ALIAS_NAMES
  testsupport::ExpectExactlyExported(expected, OSTRIX_NM, OSTRIX_LIBRARY_PATH);
}
#endif

// ---- every function through both forms -----------------------------------------

using namespace ostrixtest;
namespace simclock = winsim::clock;

// Two cards that differ in everything a call could read, so that a call
// that reaches the wrong card shows. The second (card number 1) is the one
// every call names; the first's serial number is the second's low word.
class Twins : public OstrixTest {
 protected:
  // Little-endian this is 78 56 34 12 A5 00 00 00, the bytes the serial read returns. A twin that
  // kept only the low 32 bits of it would name the first card.
  static constexpr uint64_t SecondSerial = 0x000000A512345678;
  static constexpr uint64_t FirstSerial = SecondSerial & 0xFFFFFFFF;
  // The base teardown runs first, and only then does the clock go back to real time, since this
  // fixture's test switches to the virtual clock.
  void TearDown() override {
    OstrixTest::TearDown();
    simclock::SetRealTime();
  }
};

// What a call leaves in its outputs, all preset to garbage before each.
struct Outputs {
  // Every byte is preset to 0xCC before each call, so a 0xCC in a check marks a byte the call did
  // not write.
  uint32_t dataSize, done, pid, base, nameSize, u32;
  uint8_t data[64];
  char name[64];
  uint64_t serial;
  double d;
  uint16_t u16;
  uint8_t u8, latch1, latch2;
  int32_t b;
  uint8_t buf[8];
  TAnalogBlock block;
};

// One function with arguments that a twin which narrowed one wrongly, dropped
// it or swapped it with another would change: both bytes of each 16-bit
// argument set, high bytes in the slots of byte arguments whose low byte
// alone counts, a 64-bit value with both words set, a distinct value per
// argument. The C form and the twin each make the call on a cleared log and
// fresh outputs, and must give the same result, requests and outputs.
struct TwinCase {
  std::string what;
  std::function<TResultCode(bool twin)> call;
  TResultCode result;
  std::vector<Sent> sent;  // to the card named
  // This runs before both logs are cleared, so whatever it sends is not compared.
  std::function<void()> prepare = {};
  std::function<void()> check = {};
  // Requests the other card may see; this is left empty except for calls that search every card
  // for a serial number.
  std::vector<Sent> sentToOther = {};
};

// Wraps both forms in one lambda that picks the form. The cast to TResultCode lets calls that
// return a card number or -1 share the result field.
#define BOTH_FORMS(name, ...)                                                                 \
  [&](bool twin) -> TResultCode {                                                             \
    return twin ? TResultCode(lib.VB##name(__VA_ARGS__)) : TResultCode(lib.name(__VA_ARGS__)); \
  }

TEST_F(Twins, EveryTwinPassesEachArgumentAsItsFunctionReadsIt) {
  simclock::SetVirtual();
  sim::UsbCardConfig firstConfig = Card(FirstSerial, 0x8080);
  sim::UsbCardConfig secondConfig = Card(SecondSerial, 0x8081);
  secondConfig.name = u"Second card";
  sim::UsbCard& other = *Start({firstConfig})[0];
  simclock::AdvanceMicroseconds(0x1234 * 1000);
  sim::UsbCard& card = sim::UsbBus::Add(secondConfig);
  // The first card was added 0x1234 ms earlier than the second. A timestamp of exactly 0x2345
  // therefore proves the second card answered.
  simclock::AdvanceMicroseconds(0x2345 * 1000);
  Load();
  ASSERT_EQ(card.Timestamp(), 0x2345);
  // Distinct states: inputs, outputs, sensor words, watchdog.
  other.SetInputs(0x69);
  card.SetInputs(0x96);
  for (unsigned w = 0; w < sim::AnalogWordCount; ++w) {
    other.SetAnalogWord(w, 0x7FFF);
    // Raw 0 temperature, humidity 32768 and zeros give cardBlock {-46.85, 56.5, 0, 0, 0, 0}. The
    // other card's 0x7FFF words convert differently in every slot.
    card.SetAnalogWord(w, w == sim::HumidityWord ? 32768 : 0);
  }
  // These outputs and this watchdog belong to the other card only. The end of the test checks them
  // unchanged.
  ASSERT_EQ(lib.DO_WriteAll(0, 0x3C), 0u);
  ASSERT_EQ(lib.WDG_Start(0), 0u);
  TAnalogBlock block;
  ASSERT_EQ(lib.AI_ReadAll(1, &block), 0u);  // the automatic enable, once
  uint8_t drained = 0;
  // Draining both cards' pending packets lets each DI_WaitForCOS case receive exactly the packet
  // it queues.
  ASSERT_EQ(lib.DI_WaitForCOS(1, &drained), 0u);  // the inputs' own packet
  ASSERT_EQ(lib.DI_WaitForCOS(0, &drained), 0u);

  // Queued on endpoint 0x82 for the WDG_WaitForEvent case.
  const std::vector<uint8_t> event{5, 0, 0, 0, 0};
  // A change-of-state packet whose analog words convert exactly.
  std::vector<uint8_t> packet(27);
  // Every byte is distinct, then the six analog words at bytes 9 to 20 are zeroed. Byte 12 is the
  // high byte of word 1 (bytes 11 and 12), so that word becomes 0x8000.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(0x80 + 3 * i);
  std::fill(packet.begin() + 9, packet.begin() + 21, 0);
  packet[12] = 0x80;  // humidity word 32768
  const double cardBlock[6] = {-46.85, 56.5, 0, 0, 0, 0};
  auto expectBlock = [](const TAnalogBlock& b, const double (&values)[6]) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.Values[i], values[i]) << "value " << i;
  };
  const std::vector<uint8_t> serialBytes{0x78, 0x56, 0x34, 0x12, 0xA5, 0, 0, 0};
  const uint8_t written[] = {0x21, 0x22};
  Outputs o;
  uint8_t latched[2] = {};
  // Snapshots the simulated card's latches after the prepare changes the inputs, before the call
  // reads and clears them.
  auto latchesNow = [&] {
    const std::array<uint8_t, 2> l = card.Latches();
    latched[0] = l[0];
    latched[1] = l[1];
  };
  // The watchdog configuration is read and written as 14 bytes. The serial read is the one
  // GenericVendorRead rebuilds from its wide arguments. The bulk and abort entries are ioctls
  // without a control header.
  const Sent configRead = Control(0xC0, 0x40, 0, 0, 14);
  const Sent configWrite = Control(0x40, 0x40, 0, 0, 14);
  const Sent serialRead = Control(0xC0, 0xA2, 0x1DF8, 0, 8);
  const Sent bulk{sim::IoctlBulkTransfer};
  const Sent abort{sim::IoctlAbortPipe};
  auto lastBulkEndpoint = [&] { return card.Log().back().header.endpointAddress; };

  // Arguments a narrowing twin would spoil: the value 0x10000 must still turn output 4 on (0xC3 |
  // 0x10 = 0xD3). Channel 0x7700042 must narrow to 0x42, sent as 0x142. Speaker frequency 0x101B8
  // must be refused, not cut to 0x1B8. Bit and index words such as 0x304 count only by their low
  // byte.
  const TwinCase cases[] = {
      // Transfers.
      {"GenericVendorRead", BOTH_FORMS(GenericVendorRead, 1, 0x3CA2, 0x5A5A1DF8, 0x77770000, &o.dataSize, o.data), 0,
       {serialRead}, [&] { o.dataSize = 8; },
       [&] {
         // Request 0x3CA2, value 0x5A5A1DF8 and index 0x77770000 keep only their low 8, 16 and 16
         // bits, which gives the serial read. Eight bytes arrive and data[8] stays 0xCC.
         EXPECT_EQ(o.dataSize, 8u);
         EXPECT_EQ(std::vector<uint8_t>(o.data, o.data + 8), serialBytes);
         EXPECT_EQ(o.data[8], 0xCC);
       }},
      {"GenericVendorWrite, no data",
       BOTH_FORMS(GenericVendorWrite, 1, 0x6610, 0xBEEF0301, 0x12340001, 0, nullptr), 0,
       {Control(0x40, 0x10, 0x0301, 1, 0)}, {}, [&] { EXPECT_EQ(card.Outputs() & 0x08, 0x08); }},
      {"GenericVendorWrite, data", BOTH_FORMS(GenericVendorWrite, 1, 0x140, 0x10000, 0x20000, 2, written), 0,
       {Control(0x40, 0x40, 0, 0, 2)}, {},
       [&] { EXPECT_EQ(card.Log().back().data, std::vector<uint8_t>(written, written + 2)); }},
      {"Orv_GenericBulkIn", BOTH_FORMS(Orv_GenericBulkIn, 1, 0x4482, o.data, 3, &o.done), 0, {bulk},
       [&] { card.QueuePacket(0x82, {1, 2, 3, 4, 5}); },
       [&] {
         EXPECT_EQ(o.done, 3u);
         EXPECT_EQ(std::vector<uint8_t>(o.data, o.data + 4), (std::vector<uint8_t>{1, 2, 3, 0xCC}));
         // Pipe 0x4482 reaches endpoint 0x82 through its low byte, as 0x9988 reaches 0x88 below.
         EXPECT_EQ(lastBulkEndpoint(), 0x82);
       }},
      {"Orv_GenericBulkOut", BOTH_FORMS(Orv_GenericBulkOut, 1, 0x9988, o.data, 4, &o.done), 0, {bulk},
       [&] { card.QueuePacket(0x88, {9, 8, 7, 6, 5}); },
       [&] {
         EXPECT_EQ(o.done, 4u);
         EXPECT_EQ(std::vector<uint8_t>(o.data, o.data + 5), (std::vector<uint8_t>{9, 8, 7, 6, 0xCC}));
         EXPECT_EQ(lastBulkEndpoint(), 0x88);
       }},
      {"Ostrix_ResetChip", BOTH_FORMS(Ostrix_ResetChip, 1), 0,
       {Control(0x40, 0xA0, 0xE600, 0, 1), Control(0x40, 0xA0, 0xE600, 0, 1)}},
      // Card queries.
      {"QueryCardInfo", BOTH_FORMS(QueryCardInfo, 1, &o.pid, &o.base, &o.nameSize, o.name), 0,
       {Control(0xC0, 6, 0x0302, 0, 130)}, [&] { o.nameSize = 64; },
       [&] {
         // The descriptor request asks 130 = 2 + 2 × 64 bytes for a 64-character buffer. The
         // product ID comes from secondConfig.
         EXPECT_EQ(o.pid, 0x8081u);
         EXPECT_EQ(o.base, 16u);
         EXPECT_EQ(o.nameSize, 11u);
         EXPECT_STREQ(o.name, "Second card");
       }},
      {"QueryCardID", BOTH_FORMS(QueryCardID, 1, &o.pid), 0, {}, {}, [&] { EXPECT_EQ(o.pid, 0x8081u); }},
      {"QueryCardName", BOTH_FORMS(QueryCardName, 1, &o.nameSize, o.name), 0, {Control(0xC0, 6, 0x0302, 0, 10)},
       [&] { o.nameSize = 4; },
       [&] {
         // A 4-character buffer asks 10 = 2 + 2 × 4 bytes. nameSize comes back as the full name's
         // 11 while only 4 characters are copied, with no terminator after them.
         EXPECT_EQ(o.nameSize, 11u);
         EXPECT_EQ(std::string(o.name, 4), "Seco");
         EXPECT_EQ(uint8_t(o.name[4]), 0xCC);
       }},
      {"QuerySerialNumber", BOTH_FORMS(QuerySerialNumber, 1, &o.serial), 0, {serialRead}, {},
       [&] { EXPECT_EQ(o.serial, SecondSerial); }},
      {"GetDeviceBySerialNumber", BOTH_FORMS(GetDeviceBySerialNumber, SecondSerial), 1, {serialRead}, {}, {},
       {serialRead}},
      {"GetDeviceBySerialNumber, the other's", BOTH_FORMS(GetDeviceBySerialNumber, FirstSerial), 0, {}, {}, {},
       {serialRead}},
      {"GetDeviceByEEPROMByte", BOTH_FORMS(GetDeviceByEEPROMByte, 0x1234), TResultCode(-1), {}},
      {"GetDeviceByEEPROMData", BOTH_FORMS(GetDeviceByEEPROMData, 1, 2, 3), TResultCode(-1), {}},
      {"CustomEEPROMRead", BOTH_FORMS(CustomEEPROMRead, 1, 2, 3, 4), 50, {}},
      {"CustomEEPROMWrite", BOTH_FORMS(CustomEEPROMWrite, 1, 2, 3, 4), 50, {}},
      // Watchdog.
      {"WDGInit", BOTH_FORMS(WDGInit, 1), 0, {}},
      {"WDG_ReadStatus", BOTH_FORMS(WDG_ReadStatus, 1, &o.u32), 0, {Control(0xC0, 0x40, 0, 0, 23)}, {},
       [&] { EXPECT_EQ(o.u32, 0u) << "the other card's watchdog runs"; }},
      {"WDG_ReadTemp", BOTH_FORMS(WDG_ReadTemp, 1, &o.d), 0, {Control(0xC0, 0x40, 0, 0, 23)}, {},
       [&] { EXPECT_EQ(o.d, -52.330000000000005); }},
      {"WDG_SetTimeout", BOTH_FORMS(WDG_SetTimeout, 1, &o.d), 0, {Control(0x40, 0x40, 12, 'T', 0)},
       [&] { o.d = 12000; }, [&] { EXPECT_EQ(o.d, 12000); }},
      {"WDG_SetResetDuration", BOTH_FORMS(WDG_SetResetDuration, 1, &o.d), 0, {configRead, configWrite},
       [&] { o.d = 3000; },
       [&] {
         EXPECT_EQ(o.d, 3000);
         // The 3000 passed lands in configuration byte 5 as 3. Likewise WDG_SetTimeout sends 12000
         // as wValue 12, and both outputs keep their value.
         EXPECT_EQ(card.Watchdog().config[5], 3);
       }},
      {"WDG_Start", BOTH_FORMS(WDG_Start, 1), 0, {configRead, Control(0x40, 0x40, 0, 'R', 0), configWrite}, {},
       [&] { EXPECT_TRUE(card.Watchdog().running); }},
      {"WDG_Pet", BOTH_FORMS(WDG_Pet, 1), 0, {Control(0x40, 0x40, 0, 'P', 0)}},
      {"WDG_Stop", BOTH_FORMS(WDG_Stop, 1), 0, {Control(0x40, 0x40, 0, 'D', 0)}, {},
       [&] { EXPECT_FALSE(card.Watchdog().running); }},
      {"WDG_WaitForEvent", BOTH_FORMS(WDG_WaitForEvent, 1), 0, {bulk}, [&] { card.QueuePacket(0x82, event); },
       [&] { EXPECT_EQ(lastBulkEndpoint(), 0x82); }},
      // Digital inputs.
      {"DI_ReadAll", BOTH_FORMS(DI_ReadAll, 1, &o.u8), 0, {Control(0xC0, 0x10, 1, 0, 7)}, {},
       [&] { EXPECT_EQ(o.u8, 0x96); }},
      {"DI_PeekAll", BOTH_FORMS(DI_PeekAll, 1, &o.u8), 0, {Control(0xC0, 0x10, 0, 0, 7)}, {},
       [&] { EXPECT_EQ(o.u8, 0x96); }},
      {"DI_Read1, bit word 0x304", BOTH_FORMS(DI_Read1, 1, 0x304, &o.b), 0, {Control(0xC0, 0x10, 1, 0, 7)}, {},
       [&] { EXPECT_EQ(o.b, -1); }},
      {"DI_Peek1, bit word 0x301", BOTH_FORMS(DI_Peek1, 1, 0x301, &o.b), 0, {Control(0xC0, 0x10, 0, 0, 7)}, {},
       [&] { EXPECT_EQ(o.b, -1); }},
      {"DI_Peek1, bit word 0x103", BOTH_FORMS(DI_Peek1, 1, 0x103, &o.b), 0, {Control(0xC0, 0x10, 0, 0, 7)}, {},
       [&] { EXPECT_EQ(o.b, 0); }},
      {"DI_ReadTimestamp", BOTH_FORMS(DI_ReadTimestamp, 1, &o.u16), 0, {Control(0xC0, 0x10, 0, 0, 4)}, {},
       [&] { EXPECT_EQ(o.u16, 0x2345); }},
      {"DI_WaitForCOS", BOTH_FORMS(DI_WaitForCOS, 1, &o.u8), 0, {bulk}, [&] { card.QueuePacket(0x88, packet); },
       [&] { EXPECT_EQ(o.u8, packet[6]); }},
      {"DI_WaitForCOSMulti", BOTH_FORMS(DI_WaitForCOSMulti, 1, &o.u32, 5, o.buf, &o.block), 0, {bulk},
       [&] { card.QueuePacket(0x88, packet); },
       [&] {
         // The 16-bit word from bytes 2 and 3 goes to the count. Five bytes taken from the packet
         // fill buf, and the rest stays 0xCC.
         EXPECT_EQ(o.u32, uint32_t(packet[2] | packet[3] << 8));
         EXPECT_EQ(std::vector<uint8_t>(o.buf, o.buf + 8),
                   (std::vector<uint8_t>{packet[6], packet[21], packet[24], packet[26], packet[7], 0xCC, 0xCC, 0xCC}));
         expectBlock(o.block, cardBlock);
       }},
      // The latches are read (and so cleared) by each form: each call finds
      // the inputs just changed, the other way round each time.
      {"DI_ReadLatched", BOTH_FORMS(DI_ReadLatched, 1, &o.latch1, &o.latch2), 0, {Control(0xC0, 0x10, 1, 0, 9)},
       [&] {
         // 0x96 and 0x5A differ in bits 0xCC, so the C form and then the twin each find fresh,
         // different latches.
         card.SetInputs(card.Inputs() == 0x96 ? 0x5A : 0x96);
         latchesNow();
       },
       [&] {
         EXPECT_EQ(o.latch1, latched[0]);
         EXPECT_EQ(o.latch2, latched[1]);
         EXPECT_NE(latched[0], latched[1]);
       }},
      {"DI_SetDebounceAll", BOTH_FORMS(DI_SetDebounceAll, 1, 0x1234), 0, {Control(0x40, 0x10, 0xFF34, 0xFFFF, 0)}},
      {"DI_SetDebounce1", BOTH_FORMS(DI_SetDebounce1, 1, 0x0106, 0x0219), 0,
       {Control(0x40, 0x10, 0x4019, 0xFFFF, 0)}, {}, [&] { EXPECT_EQ(card.Debounce()[6], 0x19); }},
      {"DI_SetDebounceSome", BOTH_FORMS(DI_SetDebounceSome, 1, 0x03A5, 0x0507), 0,
       {Control(0x40, 0x10, 0xA507, 0xFFFF, 0)}, {},
       [&] { EXPECT_EQ(card.Debounce(), (std::array<uint8_t, 8>{7, 0x34, 7, 0x34, 0x34, 7, 0x19, 7})); }},
      // Digital outputs.
      {"DO_WriteAll", BOTH_FORMS(DO_WriteAll, 1, 0x2C3), 0, {Control(0x40, 0x10, 0xC3, 0, 0)}, {},
       [&] { EXPECT_EQ(card.Outputs(), 0xC3); }},
      {"DO_Write1, value 0x10000", BOTH_FORMS(DO_Write1, 1, 0x0504, 0x10000), 0, {Control(0x40, 0x10, 0x0401, 1, 0)},
       {}, [&] { EXPECT_EQ(card.Outputs(), 0xD3); }},
      {"DO_ReadbackAll", BOTH_FORMS(DO_ReadbackAll, 1, &o.u8), 0, {Control(0xC0, 0x10, 0, 1, 64)}, {},
       [&] { EXPECT_EQ(o.u8, 0xD3); }},
      {"DO_SetPWM, channel 0x2A7", BOTH_FORMS(DO_SetPWM, 1, 0x2A7, 0x1B3, 0x7F), 1117,
       {Control(0x40, 0x10, 0x7FB3, 0x3A7, 0)}},
      {"DO_SetPWM, duty -1", BOTH_FORMS(DO_SetPWM, 1, 0x7700042, 0x311, -1), 0, {Control(0x40, 0x10, 0xFF11, 0x142, 0)},
       {}, [&] { EXPECT_EQ(card.Pwm(0x42), (sim::UsbPwmSetting{0xFF, 0x11})); }},
      {"DO_SetPWM, duty 256", BOTH_FORMS(DO_SetPWM, 1, 0x42, 0x11, 256), 87, {}},
      // Sensors and speaker.
      {"AI_ReadAll", BOTH_FORMS(AI_ReadAll, 1, &o.block), 0, {Control(0xC0, 0x10, 0, 0, 21)}, {},
       [&] { expectBlock(o.block, cardBlock); }},
      {"AI_Read1, index word 0x301", BOTH_FORMS(AI_Read1, 1, 0x301, &o.d), 0, {Control(0xC0, 0x10, 0, 0, 21)}, {},
       [&] { EXPECT_EQ(o.d, 56.5); }},
      {"AI_Disable", BOTH_FORMS(AI_Disable, 1), 0, {Control(0x40, 0x40, 0, 0xFF01, 0)}, {},
       [&] { EXPECT_FALSE(card.AnalogInputsEnabled()); }},
      {"AI_Enable", BOTH_FORMS(AI_Enable, 1), 0, {Control(0x40, 0x40, 1, 0xFF01, 0)}, {},
       [&] { EXPECT_TRUE(card.AnalogInputsEnabled()); }},
      {"Speaker_SetFreq", BOTH_FORMS(Speaker_SetFreq, 1, 0x1B8), 0, {Control(0x40, 0x40, 0x1B8, 0x8001, 0)}, {},
       [&] { EXPECT_EQ(card.Speaker(), (sim::UsbSpeaker{true, 0x1B8})); }},
      {"Speaker_SetFreq 0x101B8", BOTH_FORMS(Speaker_SetFreq, 1, 0x101B8), 87, {}},
      // Refused before anything is armed. Were a reaction armed all the same,
      // the event wait's abort below would end it.
      {"WDG_HandleEvent, action 0x105", BOTH_FORMS(WDG_HandleEvent, 1, 0x105), 87, {}},
      // The aborts last: each leaves its endpoint's flag raised.
      {"WDG_AbortEventRequest", BOTH_FORMS(WDG_AbortEventRequest, 1), 0, {abort}, {},
       [&] { EXPECT_EQ(card.Log().back().abortEndpoint, 0x82); }},
      {"DI_AbortCOSRequest", BOTH_FORMS(DI_AbortCOSRequest, 1), 0, {abort}, {},
       [&] { EXPECT_EQ(card.Log().back().abortEndpoint, 0x88); }},
  };
  // The C form runs first and the twin second, on the state the first left. For example, the twin
  // of DO_Write1 finds output 4 already on, and the twin of DO_ReadbackAll reads the same 0xD3.
  for (const TwinCase& c : cases) {
    for (const bool twin : {false, true}) {
      SCOPED_TRACE(c.what + (twin ? ", twin" : ", C form"));
      std::memset(&o, 0xCC, sizeof o);
      if (c.prepare) c.prepare();
      card.ClearLog();
      other.ClearLog();
      EXPECT_EQ(c.call(twin), c.result);
      EXPECT_EQ(SentTo(card), c.sent);
      EXPECT_EQ(SentTo(other), c.sentToOther) << "the other card was reached";
      if (c.check) c.check();
    }
  }
  // The other card keeps the outputs and the running watchdog set before the cases, and its
  // debounce was never set.
  EXPECT_EQ(other.Outputs(), 0x3C);
  EXPECT_TRUE(other.Watchdog().running);
  EXPECT_EQ(other.Debounce(), (std::array<uint8_t, 8>{}));
  EXPECT_EQ(lib.Ostrix_CloseAll(), 0u);
}
#undef BOTH_FORMS

}  // namespace
