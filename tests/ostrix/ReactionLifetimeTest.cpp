// A watchdog reaction thread outlives the client's hold on the library: it
// keeps the module mapped while it waits in the driver, so an unload cannot
// take its code away, and its end releases the module, whose next load is a
// fresh start-up.
#include <vector>

#include "platform/devices/Shutdown.h"
#include "tests/support/OstrixLib.h"

#if !defined(_WIN32)
#  include "platform/posix/WinSim.h"
#endif

namespace {

using namespace ostrixtest;

constexpr uint8_t EventEndpoint = 0x82;

class ReactionLifetime : public OstrixTest {
 protected:
  // Arms a reaction on the one card, lets its thread block in the driver,
  // then the client lets go of the library. The log and the shutdown
  // recorder start empty from there.
  sim::UsbCard& ArmAndUnload(uint32_t action) {
    sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
    EXPECT_EQ(lib.WDG_HandleEvent(0, action), 0u);
    card.AwaitPendingTransfers(EventEndpoint, 1);
    lib.Unload();
    EXPECT_TRUE(Mapped()) << "the library went while its reaction thread waited in it";
    card.ClearLog();
    winsim::ClearSecurityCalls();
    return card;
  }

  static bool Mapped() { return testsupport::SharedLibrary::Mapped(OSTRIX_LIBRARY_PATH); }
  // The thread's end drops the last reference: the library's detach runs on
  // the thread's way out.
  static void AwaitLibraryGone() {
    AwaitSim([] { return !Mapped(); });
#if !defined(_WIN32)
    // The stand-in counts the thread until it is out, after that detach:
    // seeing it gone also orders the detach before the next load for
    // ThreadSanitizer, which does not see the loader's own lock.
    AwaitSim([] { return winsim::LiveThreadCount() == 0; });
#endif
  }
};

TEST_F(ReactionLifetime, WaitingThreadKeepsTheLibraryUntilItsEventEndsIt) {
  sim::UsbCard& card = ArmAndUnload(0);
  card.QueuePacket(EventEndpoint, {5, 0, 0, 0, 0});
  AwaitLibraryGone();
  EXPECT_EQ(SentTo(card), std::vector<Sent>{}) << "action 0 sends nothing after the event";
  EXPECT_TRUE(winsim::ExitWindowsCalls().empty());
  // Loaded again, the library starts afresh and finds the card again.
  lib.Load();
  EXPECT_EQ(lib.GetNumCards(), 1);
  uint64_t serial = 0;
  EXPECT_EQ(lib.QuerySerialNumber(0, &serial), 0u);
  EXPECT_EQ(serial, 1u);
}

// An unplug ends the wait with an error: even the most drastic action is not
// taken, and the thread's end releases the library.
TEST_F(ReactionLifetime, UnplugEndsTheWaitingThreadWithoutActionAndTheLibraryGoes) {
  sim::UsbCard& card = ArmAndUnload(5);
  card.Unplug();
  AwaitLibraryGone();
  EXPECT_EQ(SentTo(card), std::vector<Sent>{});
  EXPECT_TRUE(winsim::ExitWindowsCalls().empty());
  lib.Load();
  EXPECT_EQ(lib.GetNumCards(), 0);
}

}  // namespace
