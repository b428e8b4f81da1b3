// Threads that meet on one card: a close while another thread's request
// runs, and transfers that wait for the card.
#include <vector>

#include "support/OstrixLib.h"
#include "support/TestThread.h"

namespace {

using namespace ostrixtest;

class Concurrency : public OstrixTest {};

// The close cannot close a handle that another thread's request runs on:
// it cancels the request and leaves the handle to that thread, which closes
// it when the request has ended. Afterwards the thread sends nothing more.
TEST_F(Concurrency, CloseWhileAnotherThreadsRequestIsHeld) {
  sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
  card.AddFault({.bRequest = 0xA2, .action = sim::UsbFault::Action::Hold});
  TResultCode held = 0;
  TResultCode after = 0;
  testsupport::Thread worker([&] {
    uint64_t serial = 0;
    held = lib.QuerySerialNumber(0, &serial);
    after = lib.QuerySerialNumber(0, &serial);
  });
  card.WaitForHeld(1);
  ASSERT_EQ(card.OpenHandles(), 2u);
  EXPECT_EQ(lib.Ostrix_CloseCard(0), 0u);
  EXPECT_EQ(card.OpenHandles(), 1u) << "a handle was closed under the request running on it";
  card.ReleaseHeld();
  worker.join();
  EXPECT_EQ(held, 995u);
  EXPECT_EQ(after, 2u);
  EXPECT_EQ(card.OpenHandles(), 0u) << "the last user left the handle open";
  EXPECT_EQ(card.Log().size(), 2u) << "descriptor read and the held request only";
}

// A bulk IN transfer waits until the card sends.
TEST_F(Concurrency, BulkInWaitsForThePacket) {
  sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
  TResultCode result = 0;
  uint32_t done = 0;
  uint8_t data[16] = {};
  testsupport::Thread worker([&] { result = lib.Orv_GenericBulkIn(0, 0x88, data, sizeof data, &done); });
  card.AwaitPendingTransfers(0x88, 1);
  card.QueuePacket(0x88, {9, 8, 7});
  worker.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 3), (std::vector<uint8_t>{9, 8, 7}));
}

// An unplug ends a waiting transfer; the translation closes and reserves
// the card. The card lock is not held while a transfer waits, so another
// thread's close or scan is not held up by it.
TEST_F(Concurrency, UnplugEndsAWaitingTransfer) {
  sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
  TResultCode result = 0;
  uint32_t done = 0;
  uint8_t data[16] = {};
  testsupport::Thread worker([&] { result = lib.Orv_GenericBulkIn(0, 0x82, data, sizeof data, &done); });
  card.AwaitPendingTransfers(0x82, 1);
  EXPECT_EQ(lib.GetNumCards(), 1) << "a scan waited for the transfer";
  card.Unplug(ERROR_DEVICE_NOT_CONNECTED);
  worker.join();
  EXPECT_EQ(result, 1617u);
  uint64_t serial = 0;
  EXPECT_EQ(lib.QuerySerialNumber(0, &serial), 1617u);
  EXPECT_EQ(card.OpenHandles(), 0u);
}

}  // namespace
