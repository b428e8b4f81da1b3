// The card table through the exports: card numbers, the scan, per-thread
// handles, the unplug translation and closing.
#include <vector>

#include "tests/support/OstrixLib.h"
#include "tests/support/TestThread.h"

namespace {

using namespace ostrixtest;

class CardTable : public OstrixTest {
 protected:
  // `count` supported cards whose serial numbers are 0x1000 + their place.
  std::vector<sim::UsbCard*> StartCards(size_t count) {
    sim::UsbBus::Reset();
    std::vector<sim::UsbCard*> cards;
    for (size_t i = 0; i < count; ++i) cards.push_back(&sim::UsbBus::Add(Card(0x1000 + i)));
    return cards;
  }

  // The serial-number query resolves the card number without a scan, and
  // its answer names the card it reached.
  void ExpectResolves(int32_t cardNum, TResultCode code, uint64_t serial) {
    uint64_t got = 0;
    EXPECT_EQ(lib.QuerySerialNumber(cardNum, &got), code) << "card number " << cardNum;
    EXPECT_EQ(got, serial) << "card number " << cardNum;
  }
};

TEST_F(CardTable, CardNumbersResolveOverOpenSlotsOnly) {
  StartCards(5);
  Load();
  for (int32_t slot : {0, 2, 3}) ASSERT_EQ(lib.Ostrix_CloseCard(slot), 0u);
  // Open: slots 1 and 4.
  const struct {
    int32_t cardNum;
    TResultCode code;
    uint64_t serial;
  } cases[] = {
      {-2, 0, 0x1001}, {-3, 52, 0}, {32, 1413, 0}, {-1, 1413, 0}, {1413, 1413, 0}, {0, 2, 0}, {4, 0, 0x1004},
  };
  for (const auto& c : cases) ExpectResolves(c.cardNum, c.code, c.serial);

  ASSERT_EQ(lib.Ostrix_CloseCard(4), 0u);
  ExpectResolves(-3, 0, 0x1001);
  ASSERT_EQ(lib.Ostrix_CloseCard(-3), 0u);
  ExpectResolves(-2, 2, 0);
  ExpectResolves(-3, 2, 0);
}

TEST_F(CardTable, ReservedSlotsArePassedOverByFirstAndOnly) {
  std::vector<sim::UsbCard*> cards = StartCards(2);
  Load();
  cards[0]->Unplug(ERROR_DEVICE_NOT_CONNECTED);
  ASSERT_EQ(lib.GenericVendorWrite(0, 0xA0, 0xE600, 0, 0, nullptr), 1617u);
  ExpectResolves(0, 1617, 0);
  ExpectResolves(-2, 0, 0x1001);
  ExpectResolves(-3, 0, 0x1001);
}

TEST_F(CardTable, ScanAcceptsTheTwoProductsWhateverTheVendor) {
  const struct {
    uint16_t vendorId, productId;
    bool accepted;
  } cases[] = {
      {0x0A5A, 0x8080, true}, {0x1234, 0x8081, true}, {0x0A5A, 0x807F, false}, {0x0A5A, 0x8082, false},
      {0xFFFF, 0x8080, true},
  };
  sim::UsbBus::Reset();
  std::vector<sim::UsbCard*> cards;
  for (const auto& c : cases) {
    sim::UsbCardConfig config = Card(0x2000);
    config.vendorId = c.vendorId;
    config.productId = c.productId;
    cards.push_back(&sim::UsbBus::Add(config));
  }
  Load();
  int32_t slot = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Every device was opened and asked for its descriptor; only the
    // accepted ones stay open, in enumeration order.
    EXPECT_EQ(SentTo(*cards[i]), std::vector<Sent>{DescriptorRead});
    EXPECT_EQ(cards[i]->OpenHandles(), cases[i].accepted ? 1u : 0u);
    if (!cases[i].accepted) continue;
    uint32_t pid = 0;
    EXPECT_EQ(lib.QueryCardID(slot++, &pid), 0u);
    EXPECT_EQ(pid, cases[i].productId);
  }
  EXPECT_EQ(lib.GetNumCards(), 3);
}

// A path is taken only from a size query that failed as it should (122)
// with a size that holds the record, and a fill that succeeded; the
// interfaces after a refused one still count.
TEST_F(CardTable, InterfacesWhosePathCannotBeHadArePassedOver) {
  std::vector<sim::UsbCard*> cards = StartCards(5);
  // Size query's error, the size it reports, the fill's error.
  const winsim::DetailFault faults[] = {
      {ERROR_GEN_FAILURE, std::nullopt, 0},
      {ERROR_INSUFFICIENT_BUFFER, 2, 0},
      {ERROR_INSUFFICIENT_BUFFER, 0, 0},
      {ERROR_INSUFFICIENT_BUFFER, std::nullopt, ERROR_INVALID_USER_BUFFER},
  };
  for (size_t i = 0; i < std::size(faults); ++i) winsim::SetDetailFault(winsim::Widen(cards[i]->Path()), faults[i]);
  Load();
  for (size_t i = 0; i < std::size(faults); ++i) EXPECT_EQ(cards[i]->OpensSoFar(), 0u) << i;
  ExpectResolves(-3, 0, 0x1004);
}

TEST_F(CardTable, TheThirtyThirdCardIsOpenedReadClosedAndEndsTheScan) {
  std::vector<sim::UsbCard*> cards = StartCards(34);
  Load();
  ExpectResolves(31, 0, 0x1000 + 31);
  EXPECT_EQ(SentTo(*cards[32]), std::vector<Sent>{DescriptorRead});
  EXPECT_EQ(cards[32]->OpenHandles(), 0u);
  EXPECT_EQ(cards[33]->OpensSoFar(), 0u) << "the scan went on after the table was full";
  EXPECT_EQ(lib.GetNumCards(), 32);
}

TEST_F(CardTable, ASecondScanWithEveryCardOpenChangesNothing) {
  std::vector<sim::UsbCard*> cards = StartCards(3);
  Load();
  for (sim::UsbCard* card : cards) card->ClearLog();
  EXPECT_EQ(lib.GetNumCards(), 3);
  for (sim::UsbCard* card : cards) {
    EXPECT_EQ(card->OpensSoFar(), 1u);
    EXPECT_EQ(card->Log().size(), 0u);
  }
}

// The only card is unplugged; the write that meets it answers 1617 and
// reserves slot 0. Plugged back, the card is found under number 1; closing
// number 0 then frees that slot only.
TEST_F(CardTable, UnpluggedCardKeepsItsNumberReservedAndComesBackUnderTheNextFree) {
  sim::UsbCard& card = *StartCards(1)[0];
  Load();
  card.Unplug(ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(lib.GenericVendorWrite(0, 0xA0, 0xE600, 0, 0, nullptr), 1617u);
  EXPECT_EQ(card.OpenHandles(), 0u) << "the lost card's handle stayed open";
  ExpectResolves(0, 1617, 0);
  EXPECT_EQ(lib.GetNumCards(), 0) << "a reserved slot is no open card";

  card.Replug();
  EXPECT_EQ(lib.GetNumCards(), 2);
  ExpectResolves(1, 0, 0x1000);
  EXPECT_EQ(lib.Ostrix_CloseCard(0), 0u);
  ExpectResolves(0, 2, 0);
  ExpectResolves(-3, 0, 0x1000);
}

// Which errors of a failed write mean that the card is gone.
TEST_F(CardTable, OnlyUnplugErrorsCloseTheCard) {
  const struct {
    DWORD error;
    TResultCode write;
    TResultCode afterwards;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, 1617, 1617},
      {ERROR_INVALID_HANDLE, 1617, 1617},
      {ERROR_DEVICE_NOT_CONNECTED, 1617, 1617},
      {ERROR_DEVICE_REMOVED, 1617, 1617},
      {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
  };
  sim::UsbCard& card = *StartCards(1)[0];
  Load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    card.Unplug(c.error);
    EXPECT_EQ(lib.GenericVendorWrite(0, 0xA0, 0xE600, 0, 0, nullptr), c.write);
    // The serial-number read meets the same error, or the reserved slot.
    uint64_t serial = 0;
    EXPECT_EQ(lib.QuerySerialNumber(0, &serial), c.afterwards);
    card.Replug();
    EXPECT_EQ(lib.Ostrix_CloseAll(), 0u);
    ASSERT_EQ(lib.GetNumCards(), 1);
  }
}

TEST_F(CardTable, ClosingTwiceAndClosingAll) {
  std::vector<sim::UsbCard*> cards = StartCards(2);
  Load();
  EXPECT_EQ(lib.Ostrix_CloseCard(1), 0u);
  EXPECT_EQ(lib.VBOstrix_CloseCard(1), 6u);
  EXPECT_EQ(cards[1]->OpenHandles(), 0u);
  // Slot 0 is open, slots 1 to 31 free: a close that succeeded.
  EXPECT_EQ(lib.Ostrix_CloseAll(), 0u);
  EXPECT_EQ(cards[0]->OpenHandles(), 0u);
  EXPECT_EQ(lib.VBOstrix_CloseAll(), 0u) << "nothing open, nothing to fail";
  EXPECT_EQ(lib.Ostrix_CloseCard(-2), 2u);
  EXPECT_EQ(lib.Ostrix_CloseCard(32), 1413u);
}

TEST_F(CardTable, CloseAllReleasesReservedSlots) {
  std::vector<sim::UsbCard*> cards = StartCards(2);
  Load();
  cards[0]->Unplug(ERROR_DEVICE_REMOVED);
  ASSERT_EQ(lib.GenericVendorWrite(0, 0xA0, 0xE600, 0, 0, nullptr), 1617u);
  EXPECT_EQ(lib.Ostrix_CloseAll(), 0u);
  ExpectResolves(0, 2, 0);
  ExpectResolves(1, 2, 0);
}

// Every thread has its own handle to a card, opened on its first request;
// the loading thread's is the scan's.
TEST_F(CardTable, ASecondThreadOpensItsOwnHandle) {
  sim::UsbCard& card = *StartCards(1)[0];
  Load();
  uint64_t serial = 0;
  ASSERT_EQ(lib.QuerySerialNumber(0, &serial), 0u);
  testsupport::Thread worker([&] {
    uint64_t s = 0;
    EXPECT_EQ(lib.QuerySerialNumber(0, &s), 0u);
    EXPECT_EQ(lib.QuerySerialNumber(0, &s), 0u);
  });
  worker.join();
  ASSERT_EQ(lib.QuerySerialNumber(0, &serial), 0u);
  EXPECT_EQ(card.OpensSoFar(), 2u);
  EXPECT_EQ(card.OpenHandles(), 2u);
  const std::vector<sim::UsbLogEntry> log = card.Log();
  ASSERT_EQ(log.size(), 5u);
  // The descriptor read and the loading thread's requests share a handle;
  // the worker's two share another.
  EXPECT_EQ(log[1].file, log[0].file);
  EXPECT_EQ(log[4].file, log[0].file);
  EXPECT_NE(log[2].file, log[0].file);
  EXPECT_EQ(log[3].file, log[2].file);
  EXPECT_EQ(lib.Ostrix_CloseCard(0), 0u);
  EXPECT_EQ(card.OpenHandles(), 0u);
}

// A thread whose handle cannot be opened sends its request on the invalid
// handle: the system reports 6, which for a write means the card is gone.
TEST_F(CardTable, AThreadThatCannotOpenItsHandle) {
  sim::UsbCard& card = *StartCards(1)[0];
  Load();
  card.SetOpenFails(true);
  testsupport::Thread worker([&] {
    uint32_t size = 8;
    uint8_t data[8] = {};
    EXPECT_EQ(lib.GenericVendorRead(0, 0xA2, 0x1DF8, 0, &size, data), 6u);
    EXPECT_EQ(lib.GenericVendorWrite(0, 0xA0, 0xE600, 0, 0, nullptr), 1617u);
  });
  worker.join();
  ExpectResolves(0, 1617, 0);
  EXPECT_EQ(card.OpenHandles(), 0u);
}

// Unloading closes no card: a client closes its cards. The fixture's leak
// check counts the card's handle as the only one left.
TEST_F(CardTable, UnloadLeavesTheCardsOpen) {
  sim::UsbCard& card = *StartCards(1)[0];
  Load();
  lib.Unload();
  EXPECT_EQ(card.OpenHandles(), 1u);
}

TEST_F(CardTable, ClosedCardsLeaveNothingOpenAfterUnload) {
  std::vector<sim::UsbCard*> cards = StartCards(2);
  Load();
  EXPECT_EQ(lib.Ostrix_CloseAll(), 0u);
  lib.Unload();
  for (sim::UsbCard* card : cards) EXPECT_EQ(card->OpenHandles(), 0u);
}

}  // namespace
