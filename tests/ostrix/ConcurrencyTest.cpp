// Threads that meet on one card: a close while another thread's request
// runs, and transfers that wait for the card.
#include <string>
#include <vector>

#include "tests/support/OstrixLib.h"
#include "tests/support/TestThread.h"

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

// Several requests in the driver when the card goes: a write held inside
// the driver, a watchdog-event wait and a change-of-state wait. Whichever
// failure closes the card first cancels the others; every one of them was
// ended by the card's going and answers 1617, never 995, which a waiting
// client takes for its own abort. Rounds of three kinds, each on the card
// brought back afterwards:
// - the card is unplugged (its requests fail with each unplug error in
//   turn); the three wake in whatever order the threads run;
// - the card stays, but the test's own write fails with an unplug error: the
//   three are then cancelled by that close while they are still in the
//   driver, every time;
// - the client aborts the change-of-state wait first (995), then the card
//   is unplugged: the abort keeps its 995, the other two answer 1617.
TEST_F(Concurrency, RequestsInFlightWhenTheCardGoesAnswerRemovedAndAnAbortStaysAnAbort) {
  sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
  enum class End { Unplug, FailingWrite, AbortThenUnplug };
  const struct {
    End end;
    DWORD error;  // the unplug's or the failing write's
  } kinds[] = {
      {End::Unplug, ERROR_DEVICE_NOT_CONNECTED}, {End::FailingWrite, ERROR_DEVICE_NOT_CONNECTED},
      {End::Unplug, ERROR_FILE_NOT_FOUND},       {End::FailingWrite, ERROR_INVALID_HANDLE},
      {End::Unplug, ERROR_INVALID_HANDLE},       {End::AbortThenUnplug, ERROR_DEVICE_NOT_CONNECTED},
      {End::Unplug, ERROR_DEVICE_REMOVED},       {End::FailingWrite, ERROR_DEVICE_REMOVED},
  };
  constexpr int kRounds = 32;
  for (int round = 0; round < kRounds; ++round) {
    const auto& kind = kinds[round % std::size(kinds)];
    SCOPED_TRACE("round " + std::to_string(round) + ", error " + std::to_string(kind.error));
    card.ClearFaults();
    card.AddFault({.bmRequestType = 0x40, .bRequest = 0x10, .wIndex = 0, .action = sim::UsbFault::Action::Hold});
    card.AddFault({.bmRequestType = 0x40, .bRequest = 0x10, .wIndex = 1, .error = kind.error});

    TResultCode write = 0, event = 0, change = 0;
    uint8_t inputs = 0x77;
    testsupport::Thread writer([&] { write = lib.DO_WriteAll(0, 0x5A); });
    testsupport::Thread eventWaiter([&] { event = lib.WDG_WaitForEvent(0); });
    testsupport::Thread changeWaiter([&] { change = lib.DI_WaitForCOS(0, &inputs); });
    card.WaitForHeld(1);
    card.AwaitPendingTransfers(0x82, 1);
    card.AwaitPendingTransfers(0x88, 1);

    TResultCode changeExpected = 1617;
    switch (kind.end) {
      case End::Unplug:
        card.Unplug(kind.error);
        break;
      case End::FailingWrite:
        EXPECT_EQ(lib.DO_Write1(0, 2, 1), 1617u);
        // The write was cancelled where it was held; let its thread go.
        EXPECT_EQ(card.ReleaseHeld(), 1u);
        break;
      case End::AbortThenUnplug:
        EXPECT_EQ(lib.DI_AbortCOSRequest(0), 0u);
        changeWaiter.join();
        changeExpected = 995;
        card.Unplug(kind.error);
        break;
    }
    writer.join();
    eventWaiter.join();
    if (changeWaiter.joinable()) changeWaiter.join();
    EXPECT_EQ(write, 1617u);
    EXPECT_EQ(event, 1617u);
    EXPECT_EQ(change, changeExpected);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(card.Outputs(), 0) << "the held write reached the card";
    // The card number stays reserved; the client lets it go and the card,
    // found again, takes it back.
    EXPECT_EQ(lib.WDG_Pet(0), 1617u);
    if (!card.Plugged()) card.Replug();
    EXPECT_EQ(card.OpenHandles(), 0u) << "a handle of the lost card was left open";
    ASSERT_EQ(lib.Ostrix_CloseCard(0), 0u);
    ASSERT_EQ(lib.GetNumCards(), 1);
  }
  card.ClearFaults();
  EXPECT_EQ(lib.DO_WriteAll(0, 0x5A), 0u);
  EXPECT_EQ(card.Outputs(), 0x5A);
  EXPECT_EQ(lib.Ostrix_CloseCard(0), 0u);
}

}  // namespace
