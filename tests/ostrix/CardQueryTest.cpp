// The card queries: count, product ID, name, serial number, the card of a
// serial number, and the EEPROM functions that are not supported.
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/GuardedPages.h"
#include "tests/support/OstrixLib.h"

namespace {

using namespace ostrixtest;

class CardQueries : public OstrixTest {};

TEST_F(CardQueries, OnlyTheCountAndQueriesOfAClosedNumberScan) {
  StartAndLoad({});
  EXPECT_EQ(lib.GetNumCards(), 0);
  sim::UsbCard& first = sim::UsbBus::Add(Card(1, 0x8081));
  uint32_t pid = 0;
  // No open card to resolve -2 to: nothing is scanned.
  EXPECT_EQ(lib.QueryCardID(-2, &pid), 2u);
  EXPECT_EQ(first.OpensSoFar(), 0u);
  // Slot 0 is not open: the query scans and finds the new card.
  EXPECT_EQ(lib.QueryCardID(0, &pid), 0u);
  EXPECT_EQ(pid, 0x8081u);
  // Slot 0 is open now: no scan for the card plugged in next.
  sim::UsbCard& second = sim::UsbBus::Add(Card(2));
  EXPECT_EQ(lib.VBQueryCardID(0, &pid), 0u);
  EXPECT_EQ(second.OpensSoFar(), 0u);
  EXPECT_EQ(lib.VBGetNumCards(), 2);
  EXPECT_EQ(second.OpenHandles(), 1u);
  EXPECT_EQ(lib.QueryCardID(0, nullptr), 12u);
  EXPECT_EQ(lib.QueryCardID(2, &pid), 2u);
}

TEST_F(CardQueries, CountIsOneMoreThanTheHighestOpenSlot) {
  std::vector<sim::UsbCard*> cards = StartAndLoad({Card(1), Card(2), Card(3)});
  // Gone and closed, so that no scan brings it back.
  cards[1]->Unplug();
  ASSERT_EQ(lib.Ostrix_CloseCard(1), 0u);
  EXPECT_EQ(lib.GetNumCards(), 3);
  // The card closed in slot 2 is still there: the scan opens it again, in
  // the first free slot.
  ASSERT_EQ(lib.Ostrix_CloseCard(2), 0u);
  EXPECT_EQ(lib.GetNumCards(), 2);
  uint64_t serial = 0;
  EXPECT_EQ(lib.QuerySerialNumber(1, &serial), 0u);
  EXPECT_EQ(serial, 3u);
}

TEST_F(CardQueries, CardInfoWritesOnlyWhatIsAskedFor) {
  std::vector<sim::UsbCard*> cards = StartAndLoad({Card(1), Card(2), Card(3), Card(4, 0x8081)});
  for (sim::UsbCard* card : cards) card->ClearLog();
  EXPECT_EQ(lib.QueryCardInfo(0, nullptr, nullptr, nullptr, nullptr), 0u);
  uint32_t base = 0;
  EXPECT_EQ(lib.QueryCardInfo(3, nullptr, &base, nullptr, nullptr), 0u);
  EXPECT_EQ(base, 48u);
  for (sim::UsbCard* card : cards) EXPECT_EQ(card->Log().size(), 0u);

  uint32_t pid = 0;
  uint32_t nameSize = 64;
  char name[64] = {};
  cards[3]->SetName(u"Card four");
  EXPECT_EQ(lib.VBQueryCardInfo(3, &pid, &base, &nameSize, name), 0u);
  EXPECT_EQ(pid, 0x8081u);
  EXPECT_EQ(base, 48u);
  EXPECT_EQ(nameSize, 9u);
  EXPECT_STREQ(name, "Card four");
  EXPECT_EQ(lib.QueryCardInfo(4, &pid, &base, &nameSize, name), 2u);
}

// The name of a card whose string descriptor is 22 bytes long: 10
// characters. The buffer is filled with '#' first to show what is written.
TEST_F(CardQueries, NameIntoBuffersOfEverySize) {
  sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
  card.SetName(u"Watchdog 1");
  const struct {
    uint32_t N;
    bool withBuffer;
    std::string written;
  } cases[] = {
      {0, true, ""},
      {4, true, "Watc"},
      {10, true, "Watchdog 1"},
      {11, true, std::string("Watchdog 1\0", 11)},
      {40, true, std::string("Watchdog 1\0", 11)},
      {40, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.N);
    card.ClearLog();
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t nameSize = c.N;
    EXPECT_EQ(lib.QueryCardName(0, &nameSize, c.withBuffer ? buffer : nullptr), 0u);
    EXPECT_EQ(nameSize, 10u);
    EXPECT_EQ(std::string(buffer, c.written.size()), c.written);
    EXPECT_EQ(buffer[c.written.size()], '#');
    EXPECT_EQ(SentTo(card), std::vector<Sent>{Control(0xC0, 6, 0x0302, 0, uint16_t(2 * (c.N + 1)))});
  }
}

TEST_F(CardQueries, NameEdges) {
  sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
  char buffer[64] = {};
  uint32_t nameSize = 40;
  // A descriptor of no characters.
  card.SetName(u"");
  EXPECT_EQ(lib.QueryCardName(0, &nameSize, buffer), 0u);
  EXPECT_EQ(nameSize, 0u);
  // A reply of no bytes at all.
  card.SetName(u"Watchdog 1");
  card.AddFault({.wValue = 0x0302, .action = sim::UsbFault::Action::ShortReply, .bytes = 38});
  nameSize = 40;
  EXPECT_EQ(lib.QueryCardName(0, &nameSize, buffer), 0u);
  EXPECT_EQ(nameSize, 0u);
  // A reply cut inside the name: only the characters that arrived are
  // copied, though the length is the descriptor's.
  card.ClearFaults();
  card.AddFault({.wValue = 0x0302, .action = sim::UsbFault::Action::ShortReply, .bytes = 38 + 8});
  std::memset(buffer, '#', sizeof buffer);
  nameSize = 40;
  EXPECT_EQ(lib.QueryCardName(0, &nameSize, buffer), 0u);
  EXPECT_EQ(nameSize, 10u);
  EXPECT_EQ(std::string(buffer, 5), std::string("Wat\0#", 5));
  // The length byte alone: the length, and no character of the name.
  card.ClearFaults();
  card.AddFault({.wValue = 0x0302, .action = sim::UsbFault::Action::ShortReply, .bytes = 38 + 1});
  std::memset(buffer, '#', sizeof buffer);
  nameSize = 40;
  EXPECT_EQ(lib.QueryCardName(0, &nameSize, buffer), 0u);
  EXPECT_EQ(nameSize, 10u);
  EXPECT_EQ(std::string(buffer, 2), std::string("\0#", 2));
  card.ClearFaults();
  // The request asks for no more than a descriptor can hold, whatever the
  // buffer's size.
  card.ClearLog();
  nameSize = 0x7FFFFFFF;
  EXPECT_EQ(lib.QueryCardName(0, &nameSize, nullptr), 0u);
  EXPECT_EQ(nameSize, 10u);
  EXPECT_EQ(SentTo(card), std::vector<Sent>{Control(0xC0, 6, 0x0302, 0, 0xFFFE)});
  // A negative size, a missing size, a failed request.
  nameSize = 0xFFFFFFFF;
  EXPECT_EQ(lib.QueryCardName(0, &nameSize, buffer), 1359u);
  EXPECT_EQ(lib.QueryCardName(0, nullptr, buffer), 12u);
  card.AddFault({.wValue = 0x0302, .action = sim::UsbFault::Action::Fail, .error = ERROR_DEVICE_NOT_CONNECTED});
  nameSize = 40;
  EXPECT_EQ(lib.QueryCardName(0, &nameSize, buffer), 1167u);
  EXPECT_EQ(nameSize, 40u);
  uint32_t pid = 0;
  EXPECT_EQ(lib.QueryCardID(0, &pid), 0u) << "a failed name read closes nothing";
}

TEST_F(CardQueries, NameInTheAnsiCodePage) {
  sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
  // A character the code page lacks becomes its default character.
  card.SetName(u"Gr\u00fc\u00dfe \u4e2d");
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  uint32_t nameSize = 15;
  EXPECT_EQ(lib.QueryCardName(0, &nameSize, buffer), 0u);
  EXPECT_EQ(nameSize, 7u);
  EXPECT_EQ(std::string(buffer, 9), std::string("Gr\xfc\xdf" "e ?\0#", 9));
}

TEST_F(CardQueries, SerialNumbers) {
  const struct {
    uint64_t stored;
    TResultCode code;
    uint64_t reported;
  } cases[] = {
      {0x1122334455667788, 0, 0x1122334455667788},
      {0, 50, 0xFFFFFFFFFFFFFFFF},
      {0xFFFFFFFFFFFFFFFF, 50, 0xFFFFFFFFFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    StartAndLoad({Card(c.stored)});
    uint64_t serial = 0;
    EXPECT_EQ(lib.QuerySerialNumber(0, &serial), c.code);
    EXPECT_EQ(serial, c.reported);
    lib.Unload();
  }
}

TEST_F(CardQueries, SerialNumberFailures) {
  sim::UsbCard& card = *StartAndLoad({Card(0x42)})[0];
  card.ClearLog();
  EXPECT_EQ(lib.QuerySerialNumber(0, nullptr), 12u);
  EXPECT_EQ(card.Log().size(), 0u);
  // A reply too short to be a serial number: no sign of an unplug.
  card.AddFault({.bRequest = 0xA2, .action = sim::UsbFault::Action::ShortReply, .bytes = 38 + 5});
  uint64_t serial = 7;
  EXPECT_EQ(lib.QuerySerialNumber(0, &serial), 13u);
  EXPECT_EQ(serial, 7u);
  card.ClearFaults();
  card.AddFault({.bRequest = 0xA2, .action = sim::UsbFault::Action::Fail, .error = 0});
  EXPECT_EQ(lib.QuerySerialNumber(0, &serial), 31u);
  card.ClearFaults();
  EXPECT_EQ(lib.QuerySerialNumber(0, &serial), 0u);
  EXPECT_EQ(serial, 0x42u);
  card.AddFault({.bRequest = 0xA2, .action = sim::UsbFault::Action::Fail, .error = ERROR_INVALID_HANDLE});
  serial = 7;
  EXPECT_EQ(lib.QuerySerialNumber(0, &serial), 1617u);
  EXPECT_EQ(serial, 7u);
  EXPECT_EQ(card.OpenHandles(), 0u);
}

TEST_F(CardQueries, CardBySerialNumberAsksEachOpenCardOnce) {
  std::vector<sim::UsbCard*> cards = StartAndLoad({Card(10), Card(11), Card(12), Card(13), Card(14), Card(15)});
  for (int32_t slot : {0, 1, 3, 4}) ASSERT_EQ(lib.Ostrix_CloseCard(slot), 0u);
  for (sim::UsbCard* card : cards) card->ClearLog();
  EXPECT_EQ(lib.GetDeviceBySerialNumber(15), 5);
  EXPECT_EQ(cards[2]->Log().size(), 1u);
  EXPECT_EQ(cards[5]->Log().size(), 1u);
  EXPECT_EQ(cards[0]->Log().size(), 0u);
  // The twin takes the 64 bits as two stack words, as the plain form does.
  EXPECT_EQ(lib.VBGetDeviceBySerialNumber(12), 2);
  EXPECT_EQ(lib.VBGetDeviceBySerialNumber(12 | uint64_t(1) << 32), -1);
  EXPECT_EQ(lib.GetDeviceBySerialNumber(~uint64_t{0}), -1);
  // A card found gone on the way is reserved.
  cards[2]->Unplug();
  EXPECT_EQ(lib.GetDeviceBySerialNumber(15), 5);
  uint64_t serial = 0;
  EXPECT_EQ(lib.QuerySerialNumber(2, &serial), 1617u);
}

// An output that cannot be written is an exception inside the export.
TEST_F(CardQueries, OutputsThatCannotBeWritten) {
  StartAndLoad({Card(1)});
  testsupport::GuardedPages pages(testsupport::GuardedPages::BadPage::ReadOnly);
  auto* bad = reinterpret_cast<uint32_t*>(pages.Bad());
  uint32_t nameSize = 40;
  EXPECT_EQ(lib.QueryCardID(0, bad), 1359u);
  EXPECT_EQ(lib.QueryCardInfo(0, nullptr, bad, nullptr, nullptr), 1359u);
  EXPECT_EQ(lib.QueryCardName(0, &nameSize, pages.GoodTail(2)), 1359u);
  EXPECT_EQ(lib.QuerySerialNumber(0, reinterpret_cast<uint64_t*>(pages.GoodTail(4))), 1359u);
  uint32_t pid = 0;
  EXPECT_EQ(lib.QueryCardID(0, &pid), 0u) << "the card stays open";
}

TEST_F(CardQueries, TheEepromFunctionsAreNotSupported) {
  sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
  card.ClearLog();
  const struct {
    const char* form;
    int32_t result;
    int32_t (*call)(OstrixLib&);
  } cases[] = {
      {"GetDeviceByEEPROMByte", -1, [](OstrixLib& l) { return l.GetDeviceByEEPROMByte(0x1FF); }},
      {"VBGetDeviceByEEPROMByte", -1, [](OstrixLib& l) { return l.VBGetDeviceByEEPROMByte(0); }},
      {"GetDeviceByEEPROMData", -1, [](OstrixLib& l) { return l.GetDeviceByEEPROMData(1, 2, 3); }},
      {"VBGetDeviceByEEPROMData", -1, [](OstrixLib& l) { return l.VBGetDeviceByEEPROMData(1, 2, 3); }},
      {"CustomEEPROMRead", 50, [](OstrixLib& l) { return int32_t(l.CustomEEPROMRead(0, 1, 2, 3)); }},
      {"VBCustomEEPROMWrite", 50, [](OstrixLib& l) { return int32_t(l.VBCustomEEPROMWrite(0, 1, 2, 3)); }},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(lib), c.result) << c.form;
    if (c.result == -1) {
      EXPECT_EQ(GetLastError(), 50u) << c.form;
    }
  }
  EXPECT_EQ(card.Log().size(), 0u);
}

}  // namespace
