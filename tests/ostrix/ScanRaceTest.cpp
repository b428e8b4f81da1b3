// Two threads scanning at once must not open one card into two slots or
// lose one. The first scan is held inside its first descriptor read; the
// second must wait for it rather than scan the same devices meanwhile.
#include <vector>

#include "platform/posix/WinSim.h"
#include "tests/support/OstrixLib.h"
#include "tests/support/TestThread.h"

namespace {

using namespace ostrixtest;

class ScanRace : public OstrixTest {};

TEST_F(ScanRace, TwoThreadsCountingAtOnce) {
  StartAndLoad({});
  std::vector<sim::UsbCard*> cards;
  for (uint64_t serial : {1, 2, 3}) cards.push_back(&sim::UsbBus::Add(Card(serial)));
  cards[0]->AddFault({.bRequest = 6, .nth = 1, .action = sim::UsbFault::Action::Hold});
  const size_t blockedBefore = winsim::BlockedWaitCount();
  int32_t first = 0;
  int32_t second = 0;
  testsupport::Thread a([&] { first = lib.GetNumCards(); });
  cards[0]->WaitForHeld(1);
  testsupport::Thread b([&] { second = lib.GetNumCards(); });
  // The second scan either waits for the first (right) or reaches the
  // devices itself.
  AwaitSim([&] {
    return winsim::BlockedWaitCount() > blockedBefore || cards[0]->OpensSoFar() > 1 || cards[1]->OpensSoFar() > 0;
  });
  EXPECT_EQ(cards[0]->OpensSoFar(), 1u) << "the second scan opened a device the first was accepting";
  cards[0]->ReleaseHeld();
  a.join();
  b.join();
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 3);
  for (sim::UsbCard* card : cards) {
    EXPECT_EQ(card->OpensSoFar(), 1u);
    EXPECT_EQ(card->OpenHandles(), 1u);
  }
}

}  // namespace
