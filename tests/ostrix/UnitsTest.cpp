// Routines that no export of their own reaches: the operating-system class,
// the pipe abort and the handle look-up of a card closed meanwhile. Start-up
// runs from the library's entry, so it is called here directly.
#include <gtest/gtest.h>

#include <vector>

#include "ostrix/CoreExports.h"
#include "platform/posix/WinSim.h"
#include "sim/usb/UsbCard.h"
#include "tests/support/TestThread.h"

namespace {

TEST(OstrixUnits, OperatingSystemClass) {
  const struct {
    DWORD platform, major, minor;
    uint8_t osClass;
    bool xpOrLater;
  } cases[] = {
      {0, 3, 10, 1, false}, {1, 4, 0, 1, false}, {1, 4, 9, 1, false},  {1, 4, 10, 2, false},
      {1, 4, 90, 2, false}, {2, 4, 0, 3, false}, {2, 4, 99, 3, false}, {2, 5, 0, 4, false},
      {2, 5, 1, 4, true},   {2, 6, 1, 4, true},  {3, 10, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.platform << " " << c.major << "." << c.minor);
    ostrix::bIsXPOrLater = false;
    winsim::SetVersion(c.platform, c.major, c.minor);
    EXPECT_EQ(ostrix::GetOSClass(), c.osClass);
    EXPECT_EQ(ostrix::bIsXPOrLater, c.xpOrLater);
  }
}

class OstrixCard : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::UsbBus::Reset();
    card = &sim::UsbBus::Add({});
    ostrix::InitializeLibrary();
    ASSERT_EQ(ostrix::CheckCardOpen(0), 0u);
  }
  void TearDown() override { ostrix::ProcessDetach(); }
  sim::UsbCard* card = nullptr;
};

// An abort from a thread of its own ends the transfers that two other
// threads wait in, each on its own handle.
TEST_F(OstrixCard, AbortFromAThirdThreadEndsTwoWaiters) {
  TResultCode results[2] = {0, 0};
  std::vector<testsupport::Thread> waiters;
  for (TResultCode& result : results) {
    waiters.emplace_back([&result] {
      uint8_t data[8];
      uint32_t done = 0xEEEE;
      result = Orv_GenericBulkIn(0, 0x82, data, sizeof data, &done);
    });
  }
  card->AwaitPendingTransfers(0x82, 2);
  TResultCode aborted = 1;
  testsupport::Thread aborter([&] { aborted = ostrix::AbortPipe(0, 0x82); });
  aborter.join();
  for (testsupport::Thread& t : waiters) t.join();
  EXPECT_EQ(aborted, 0u);
  EXPECT_EQ(results[0], 995u);
  EXPECT_EQ(results[1], 995u);
  const std::vector<sim::UsbLogEntry> log = card->Log();
  ASSERT_EQ(log.back().code, sim::IoctlAbortPipe);
  EXPECT_EQ(log.back().abortEndpoint, 0x82);
  // The scan's handle, the two waiters' and the aborter's.
  EXPECT_EQ(card->OpensSoFar(), 4u);
  EXPECT_EQ(Ostrix_CloseCard(0), 0u);
  EXPECT_EQ(card->OpenHandles(), 0u);
}

// A close that comes between a request's open check and its handle look-up
// leaves the look-up nothing: no handle is opened and nothing may be sent.
TEST_F(OstrixCard, HandleLookUpOfACardClosedMeanwhile) {
  int32_t cardNum = 0;
  ASSERT_EQ(ostrix::ValidateCard(cardNum), 0u);
  ASSERT_EQ(Ostrix_CloseCard(0), 0u);
  testsupport::Thread other([&] {
    const ostrix::THandleLease lease = ostrix::GetThreadDeviceHandle(cardNum);
    EXPECT_EQ(lease.Refused(), 2u);
  });
  other.join();
  EXPECT_EQ(card->OpensSoFar(), 1u);
}

// A card whose analog inputs were switched on is switched off by its close,
// once, also when that request finds the card gone: a client's close then
// frees the slot, the unplug translation's close leaves it reserved.
TEST_F(OstrixCard, CloseSwitchesTheAnalogInputsOffOnce) {
  const struct {
    bool unplugged;
    bool byTranslation;
    TResultCode result;
    TResultCode slotAfter;
  } cases[] = {
      {false, false, 0, 2},
      {true, false, 0, 2},
      {true, true, 1617, 1617},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unplugged << c.byTranslation);
    if (ostrix::CheckCardOpen(0) != 0) {
      card->Replug();
      ostrix::ScanDevices();
      ASSERT_EQ(ostrix::CheckCardOpen(0), 0u);
    }
    ostrix::DeviceTable[0].bAIEnabled = true;
    card->ClearLog();
    if (c.unplugged) card->Unplug(ERROR_DEVICE_NOT_CONNECTED);
    const TResultCode result =
        c.byTranslation ? GenericVendorWrite(0, 0xA0, 0xE600, 0, 0, nullptr) : Ostrix_CloseCard(0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ostrix::CheckCardOpen(0), c.slotAfter);
    EXPECT_FALSE(ostrix::DeviceTable[0].bAIEnabled);
    size_t switchedOff = 0;
    for (const sim::UsbLogEntry& e : card->Log()) {
      if (e.header.bmRequestType == 0x40 && e.header.bRequest == 0x40 && e.header.wValue == 1 &&
          e.header.wIndex == 1 && e.header.wLength == 0)
        ++switchedOff;
    }
    EXPECT_EQ(switchedOff, 1u);
    EXPECT_EQ(card->OpenHandles(), 0u);
    if (ostrix::CheckCardOpen(0) == ERROR_DEVICE_REMOVED) Ostrix_CloseCard(0);
  }
}

}  // namespace
