// The transfer exports: vendor requests, bulk transfers and the chip reset,
// down to the bytes of the transfer header.
#include <cstring>
#include <vector>

#include "tests/support/GuardedPages.h"
#include "tests/support/OstrixLib.h"

namespace {

using namespace ostrixtest;

class Transfers : public OstrixTest {
 protected:
  // Serial 0x0102030405060708 lets the header test see every byte of it. The log is cleared of
  // start-up's requests.
  sim::UsbCard& StartOneCard() {
    sim::UsbCard& card = *StartAndLoad({Card(0x0102030405060708)})[0];
    card.ClearLog();
    return card;
  }

  // The open check of a card number, through a query that sends nothing
  // for a card that is not open.
  TResultCode OpenCheck(int32_t cardNum) {
    // 0 for an open card; the tests also see 2 for a closed one and 1617 for one left reserved.
    uint64_t serial = 0;
    return lib.QuerySerialNumber(cardNum, &serial);
  }
};

// A 38-byte zero header with the listed offset-value pairs set; a later pair for the same offset
// wins.
std::vector<uint8_t> Bytes(std::initializer_list<std::pair<size_t, uint8_t>> set) {
  std::vector<uint8_t> header(38, 0);
  for (const auto& [offset, value] : set) header[offset] = value;
  return header;
}

TEST_F(Transfers, HeadersOfAVendorReadAndABulkTransfer) {
  sim::UsbCard& card = StartOneCard();
  uint64_t serial = 0;
  ASSERT_EQ(lib.QuerySerialNumber(0, &serial), 0u);
  card.QueuePacket(0x82, {1, 2, 3});
  uint8_t data[4] = {};
  uint32_t done = 0;
  ASSERT_EQ(lib.Orv_GenericBulkIn(0, 0x82, data, sizeof data, &done), 0u);

  const std::vector<sim::UsbLogEntry> log = card.Log();
  // The serial query's vendor read comes first, then the bulk transfer. Offsets 0-7 of the read's
  // header follow the USB setup packet: type C0, request A2, value 0x1DF8 and length 8,
  // little-endian.
  ASSERT_EQ(log.size(), 2u);
  // C0 A2 F8 1D 00 00 08 00 | 2A 00 00 00 | 00 00 | 16 bytes 0 | 26 00 00 00 | 08 00 00 00
  EXPECT_EQ(log[0].rawHeader, Bytes({{0, 0xC0}, {1, 0xA2}, {2, 0xF8}, {3, 0x1D}, {6, 0x08}, {8, 0x2A}, {30, 0x26},
                                     {34, 0x08}}));
  EXPECT_EQ(log[1].code, sim::IoctlBulkTransfer);
  // A bulk header carries only the endpoint, at offset 13.
  EXPECT_EQ(log[1].rawHeader, Bytes({{13, 0x82}}));
  // The queued packet's 3 bytes, fewer than the 4-byte buffer.
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(serial, 0x0102030405060708u);
}

// Every form of the read narrows its byte and 16-bit arguments alike.
TEST_F(Transfers, VendorReadInEveryFormReadsOnlyTheLowBits) {
  sim::UsbCard& card = StartOneCard();
  // The byte at 0x1DF8 is what a correctly narrowed read returns.
  card.SetEeprom(0x1DF8, {0xAB});
  const struct {
    const char* form;
    decltype(&::GenericVendorRead) fn;
  } forms[] = {{"plain", lib.GenericVendorRead},
               {"alias", reinterpret_cast<decltype(&::GenericVendorRead)>(lib.Symbol("Ostrix_GenericVendorRead"))},
               {"twin", lib.VBGenericVendorRead}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    card.ClearLog();
    uint32_t size = 1;
    uint8_t data = 0;
    // The low byte gives request 0xA2, the low 16 bits give value 0x1DF8 and index 0; the high
    // bits must be dropped.
    ASSERT_EQ(f.fn(0, 0xFFFFFFA2, 0xABCD1DF8, 0x12340000, &size, &data), 0u);
    EXPECT_EQ(data, 0xAB);
    EXPECT_EQ(SentTo(card), std::vector<Sent>{Control(0xC0, 0xA2, 0x1DF8, 0, 1)});
  }
}

TEST_F(Transfers, ReadAnsweredShortLeavesTheRestOfTheBuffer) {
  sim::UsbCard& card = StartOneCard();
  card.SetEeprom(0, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // 38 header bytes plus 7 data bytes.
  card.AddFault({.bRequest = 0xA2, .action = sim::UsbFault::Action::ShortReply, .bytes = 38 + 7});
  std::vector<uint8_t> data(64, 0x55);
  uint32_t size = 64;
  ASSERT_EQ(lib.GenericVendorRead(0, 0xA2, 0, 0, &size, data.data()), 0u);
  // The size is cut to the 7 bytes received; bytes 7 to 63 keep their 0x55.
  EXPECT_EQ(size, 7u);
  std::vector<uint8_t> expected(64, 0x55);
  for (uint8_t i = 0; i < 7; ++i) expected[i] = uint8_t(i + 1);
  EXPECT_EQ(data, expected);
}

TEST_F(Transfers, ReadOfNothing) {
  sim::UsbCard& card = StartOneCard();
  uint32_t size = 0;
  // A null buffer of size 0 still sends a request with wLength 0.
  EXPECT_EQ(lib.GenericVendorRead(0, 0xA2, 0, 0, &size, nullptr), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(SentTo(card), std::vector<Sent>{Control(0xC0, 0xA2, 0, 0, 0)});
}

// A failed read is never translated: the card stays open whatever the
// error. A failed write is: an unplug error reserves the card.
TEST_F(Transfers, FailedReadsAndWrites) {
  const struct {
    DWORD error;
    TResultCode read, write, openAfterWrite;
  } cases[] = {
      {ERROR_DEVICE_NOT_CONNECTED, 1167, 1617, 1617},
      {0, 31, 31, 0},
      {ERROR_IO_DEVICE, 1117, 1117, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case starts a fresh card and ends with Unload, so no case sees the last one's slot.
    sim::UsbCard& card = StartOneCard();
    // A fault with no filter fails every request.
    card.AddFault({.action = sim::UsbFault::Action::Fail, .error = c.error});
    uint8_t data[8] = {};
    uint32_t size = 8;
    EXPECT_EQ(lib.GenericVendorRead(0, 0xA2, 0x1DF8, 0, &size, data), c.read);
    // A failed read leaves the size as given.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(lib.GenericVendorWrite(0, 0xA0, 0xE600, 0, 1, data), c.write);
    card.ClearFaults();
    // With the fault gone, only the write's unplug result leaves the slot reserved.
    EXPECT_EQ(OpenCheck(0), c.openAfterWrite);
    lib.Unload();
  }
}

// wLength cannot carry more than 65,535 bytes; a larger request would
// reach the card cut short.
TEST_F(Transfers, VendorRequestsAboveTheControlMaximumAreRefused) {
  sim::UsbCard& card = StartOneCard();
  std::vector<uint8_t> data(70000);
  uint32_t size = 70000;
  // 70,000 is over 65,535, so the call is refused with 87 and the size is untouched.
  EXPECT_EQ(lib.GenericVendorRead(0, 0xA2, 0, 0, &size, data.data()), 87u);
  EXPECT_EQ(size, 70000u);
  EXPECT_EQ(lib.GenericVendorWrite(0, 0x10, 0, 0, 70000, data.data()), 87u);
  EXPECT_EQ(lib.GenericVendorWrite(0, 0x10, 0, 0, 0xFFFFFFFF, data.data()), 87u);
  // Refused requests send nothing and leave the card open.
  EXPECT_EQ(card.Log().size(), 0u);
  EXPECT_EQ(OpenCheck(0), 0u);
}

TEST_F(Transfers, CallerMemoryThatCannotBeHad) {
  sim::UsbCard& card = StartOneCard();
  testsupport::GuardedPages pages;
  uint32_t size = 8;
  // The test expects 998 before any request, for both an 8-byte buffer at GoodTail(4) and a size
  // or count pointer at Bad().
  EXPECT_EQ(lib.GenericVendorWrite(0, 0x10, 0, 0, 8, pages.GoodTail(4)), 998u);
  EXPECT_EQ(lib.GenericVendorRead(0, 0xA2, 0, 0, &size, pages.GoodTail(4)), 998u);
  EXPECT_EQ(lib.GenericVendorRead(0, 0xA2, 0, 0, reinterpret_cast<uint32_t*>(pages.Bad()), pages.Good()), 998u);
  uint8_t data[8] = {};
  EXPECT_EQ(lib.Orv_GenericBulkIn(0, 0x82, data, 8, reinterpret_cast<uint32_t*>(pages.Bad())), 998u);
  EXPECT_EQ(card.Log().size(), 0u) << "a request went out for memory that cannot be had";
  EXPECT_EQ(OpenCheck(0), 0u);
}

// The driver may report more than fits; the caller learns what fitted. The
// direction is the endpoint's, whichever export sends the transfer.
TEST_F(Transfers, BulkCountIsClampedToTheBuffer) {
  sim::UsbCard& card = StartOneCard();
  card.AddFault({.endpoint = 0x82, .action = sim::UsbFault::Action::ShortReply, .bytes = 9});
  const struct {
    const char* form;
    decltype(&::Orv_GenericBulkIn) fn;
  } forms[] = {{"in", lib.Orv_GenericBulkIn}, {"out", lib.Orv_GenericBulkOut}, {"twin", lib.VBOrv_GenericBulkOut}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    // Each form consumes one packet, so each gets its own.
    card.QueuePacket(0x82, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    uint8_t data[5] = {};
    uint32_t done = 0xEEEE;
    // Each form is given 0x182 and still reaches endpoint 0x82: its fault clamps the count and its
    // packet is read, even through the Out exports.
    ASSERT_EQ(f.fn(0, 0x182, data, sizeof data, &done), 0u);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  }
}

TEST_F(Transfers, FailedBulkTransferMeetsTheUnplugTranslation) {
  sim::UsbCard& card = StartOneCard();
  card.AddFault({.endpoint = 0x82, .action = sim::UsbFault::Action::Fail, .error = ERROR_DEVICE_REMOVED});
  uint8_t data[4] = {};
  uint32_t done = 0xEEEE;
  // The removal error answers 1617, zeroes the count and leaves the card reserved.
  EXPECT_EQ(lib.Orv_GenericBulkIn(0, 0x82, data, sizeof data, &done), 1617u);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(OpenCheck(0), 1617u);
}

TEST_F(Transfers, ResetChipHoldsTheCpuThenLetsItRun) {
  sim::UsbCard& card = StartOneCard();
  // -2 reaches card 0. The two writes put 1, then 0, into 0xE600, leaving the CPU running after
  // one restart.
  ASSERT_EQ(lib.Ostrix_ResetChip(-2), 0u);
  const std::vector<sim::UsbLogEntry> log = card.Log();
  ASSERT_EQ(SentTo(card), (std::vector<Sent>{Control(0x40, 0xA0, 0xE600, 0, 1), Control(0x40, 0xA0, 0xE600, 0, 1)}));
  EXPECT_EQ(log[0].data, std::vector<uint8_t>{1});
  EXPECT_EQ(log[1].data, std::vector<uint8_t>{0});
  EXPECT_FALSE(card.CpuInReset());
  EXPECT_EQ(card.CpuRestarts(), 1u);
  EXPECT_EQ(OpenCheck(0), 0u);
}

TEST_F(Transfers, ResetChipStopsAfterAFailedFirstRequest) {
  sim::UsbCard& card = StartOneCard();
  card.AddFault({.bRequest = 0xA0, .nth = 1, .action = sim::UsbFault::Action::Fail, .error = ERROR_IO_DEVICE});
  // The first write fails, so the second is never sent and the log holds one entry.
  EXPECT_EQ(lib.VBOstrix_ResetChip(0), 1117u);
  EXPECT_EQ(card.Log().size(), 1u);
  EXPECT_EQ(lib.Ostrix_CloseCard(0), 0u);
  // Once card 0 is closed, the call answers 2 and sends nothing.
  EXPECT_EQ(lib.Ostrix_ResetChip(-2), 2u);
  EXPECT_EQ(card.Log().size(), 1u);
}

}  // namespace
