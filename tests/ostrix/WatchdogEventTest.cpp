// The watchdog's events: the wait and its abort from another thread, and the
// reaction thread that acts on one event, through the shutdown recorder.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/devices/Clock.h"
#include "platform/devices/Shutdown.h"
#include "tests/support/OstrixLib.h"
#include "tests/support/TestThread.h"

#if !defined(_WIN32)
#  include "platform/posix/WinSim.h"
#endif

namespace {

using namespace ostrixtest;
namespace simclock = winsim::clock;

constexpr uint8_t EventEndpoint = 0x82;
const std::vector<uint8_t> Event{5, 0, 0, 0, 0};
const Sent Stop = Control(0x40, 0x40, 0, 'D', 0);
const Sent Timeout90 = Control(0x40, 0x40, 90, 'T', 0);
const Sent Arm = Control(0x40, 0x40, 0, 'i', 0);
const Sent Bulk{sim::IoctlBulkTransfer};

class WatchdogEvents : public OstrixTest {
 protected:
  sim::UsbCard& LoadCard() {
    sim::UsbCard& card = *StartAndLoad({Card(1)})[0];
    card.ClearLog();
    winsim::ClearSecurityCalls();
    return card;
  }

  // Runs a wait on a thread of its own until the driver holds its transfer.
  testsupport::Thread WaitOnThread(sim::UsbCard& card, TResultCode& result) {
    testsupport::Thread waiter([&] { result = lib.WDG_WaitForEvent(0); });
    card.AwaitPendingTransfers(EventEndpoint, 1);
    return waiter;
  }

  // Arms a reaction and returns, once its thread waits in the driver, a
  // handle to that thread.
  HANDLE ArmReaction(sim::UsbCard& card, uint32_t action, size_t pending = 1) {
    EXPECT_EQ(lib.WDG_HandleEvent(0, action), 0u);
    card.AwaitPendingTransfers(EventEndpoint, pending);
    DWORD threadId = 0;
    for (const sim::UsbLogEntry& e : card.Log())
      if (e.code == sim::IoctlBulkTransfer) threadId = e.threadId;
    const HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
    EXPECT_NE(thread, nullptr);
    return thread;
  }

  // The reaction thread has ended, with its exit code.
  static void ExpectReactionEnd(HANDLE thread) {
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0) << "the reaction thread never ended";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, DWORD(ERROR_CANCELLED));
    CloseHandle(thread);
  }

  void TearDown() override {
    winsim::SetExitWindowsRefusal(std::nullopt);
#if !defined(_WIN32)
    winsim::SetVersion(VER_PLATFORM_WIN32_NT, 6, 1);
#endif
    OstrixTest::TearDown();
    simclock::SetRealTime();
  }
};

TEST_F(WatchdogEvents, WaitAnswersByTheEventsLength) {
  sim::UsbCard& card = LoadCard();
  struct Case {
    std::vector<uint8_t> packet;
    TResultCode result;
  };
  // The wait's buffer holds 5 bytes: a longer packet fills it.
  const Case cases[] = {{Event, 0}, {{5, 1, 2, 3}, 13}, {{}, 13}, {{5, 1, 2, 3, 4, 5, 6}, 0}};
  for (const Case& c : cases) {
    card.QueuePacket(EventEndpoint, c.packet);
    EXPECT_EQ(lib.WDG_WaitForEvent(0), c.result) << c.packet.size() << " bytes";
  }
  EXPECT_EQ(lib.VBWDG_WaitForEvent(40), 1413u);
  EXPECT_EQ(lib.WDG_AbortEventRequest(-4), 1413u);
  EXPECT_EQ(card.PendingTransfers(EventEndpoint), 0u);
}

// An abort ends the pending wait with 995 and is then used up: the next
// event is delivered. An abort while nobody waits makes the next wait that
// gets a packet answer 995, and only that one.
TEST_F(WatchdogEvents, AbortEndsTheWaitAndDoesNotSwallowTheNextEvent) {
  sim::UsbCard& card = LoadCard();
  TResultCode result = 0;
  testsupport::Thread waiter = WaitOnThread(card, result);
  EXPECT_EQ(lib.VBWDG_AbortEventRequest(0), 0u);
  waiter.join();
  EXPECT_EQ(result, 995u);

  card.QueuePacket(EventEndpoint, Event);
  EXPECT_EQ(lib.WDG_WaitForEvent(0), 0u);

  EXPECT_EQ(lib.WDG_AbortEventRequest(0), 0u);
  card.QueuePacket(EventEndpoint, Event);
  card.QueuePacket(EventEndpoint, Event);
  EXPECT_EQ(lib.VBWDG_WaitForEvent(0), 995u);
  EXPECT_EQ(lib.WDG_WaitForEvent(0), 0u);
}

TEST_F(WatchdogEvents, ArmingRefusesBadActionsAndStartsNoThreadWhenItFails) {
  sim::UsbCard& card = LoadCard();
  sim::UsbFault refuse;
  refuse.wIndex = 'i';
  refuse.error = ERROR_GEN_FAILURE;
  ExpectRequests(card, {
      {"action 6", [&] { return lib.WDG_HandleEvent(0, 6); }, 87, {}},
      {"action -1, bad card", [&] { return lib.VBWDG_HandleEvent(40, uint32_t(-1)); }, 87, {}},
      {"bad card", [&] { return lib.WDG_HandleEvent(40, 0); }, 1413, {}},
      {"arming refused",
       [&] {
         card.AddFault(refuse);
         return lib.WDG_HandleEvent(0, 5);
       },
       TResultCode(ERROR_GEN_FAILURE),
       {Arm}},
  });
  card.ClearFaults();
  // No thread took up the event: a wait of our own gets it.
  card.QueuePacket(EventEndpoint, Event);
  EXPECT_EQ(lib.WDG_WaitForEvent(0), 0u);
}

// What each action does after one event, on the systems that restart and on
// those older ones that shut down instead.
TEST_F(WatchdogEvents, EachActionReactsToOneEvent) {
  struct Case {
    uint32_t action;
    std::vector<Sent> sent;  // after the event's transfer
    std::optional<UINT> xpFlags, olderFlags;
  };
  const Case cases[] = {
      {0, {}, std::nullopt, std::nullopt},
      {1, {Stop}, std::nullopt, std::nullopt},
      {2, {Timeout90}, EWX_REBOOT, EWX_SHUTDOWN},
      {3, {Stop}, EWX_REBOOT, EWX_REBOOT},
      {4, {Timeout90}, EWX_REBOOT | EWX_FORCE, EWX_SHUTDOWN | EWX_FORCE},
      {5, {Stop}, EWX_REBOOT | EWX_FORCE, EWX_REBOOT | EWX_FORCE},
  };
  struct System {
    DWORD major, minor;
    bool xp;
  };
#if defined(_WIN32)
  const System systems[] = {{0, 0, true}};  // the system's own, which is newer
#else
  const System systems[] = {{5, 1, true}, {5, 0, false}};
#endif
  for (const System& system : systems) {
#if !defined(_WIN32)
    winsim::SetVersion(VER_PLATFORM_WIN32_NT, system.major, system.minor);
#endif
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "action " << c.action << (system.xp ? " on XP or later" : " before XP"));
      sim::UsbCard& card = LoadCard();
      const HANDLE reaction = ArmReaction(card, c.action);
      std::vector<Sent> expected{Arm, Bulk};
      expected.insert(expected.end(), c.sent.begin(), c.sent.end());
      card.QueuePacket(EventEndpoint, Event);
      ExpectReactionEnd(reaction);
      EXPECT_EQ(SentTo(card), expected);
      const std::optional<UINT> flags = system.xp ? c.xpFlags : c.olderFlags;
      const std::vector<winsim::SecurityCall> acts = winsim::ExitWindowsCalls();
      ASSERT_EQ(acts.size(), flags ? 1u : 0u);
      if (flags) {
        EXPECT_EQ(acts[0].flags, *flags);
        EXPECT_EQ(acts[0].reason, 0u);
        EXPECT_TRUE(acts[0].shutdownPrivilegeEnabled);
      }
      EXPECT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
      lib.Unload();
    }
  }
}

// The action is read after the event: the last arming decides for a thread
// that was already waiting.
TEST_F(WatchdogEvents, TheLastArmingDecidesTheAction) {
  sim::UsbCard& card = LoadCard();
  const HANDLE first = ArmReaction(card, 0);
  const HANDLE second = ArmReaction(card, 1, 2);
  card.ClearLog();
  // An event ends the oldest wait: the first thread reacts, with the action
  // armed last. The second ends at the close, without a reaction.
  card.QueuePacket(EventEndpoint, Event);
  ExpectReactionEnd(first);
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{Stop}));
  EXPECT_EQ(lib.Ostrix_CloseCard(0), 0u);
  ExpectReactionEnd(second);
  EXPECT_EQ(SentTo(card), (std::vector<Sent>{Stop}));
  EXPECT_EQ(winsim::ExitWindowsCalls().size(), 0u);
}

// The reaction acts only on an event: an abort, a close of the card and an
// unplug each end its thread with nothing done.
TEST_F(WatchdogEvents, NoReactionWithoutAnEvent) {
  enum class End { Abort, Close, Unplug, ShortEvent };
  for (const End end : {End::Abort, End::Close, End::Unplug, End::ShortEvent}) {
    SCOPED_TRACE(int(end));
    sim::UsbCard& card = LoadCard();
    const HANDLE reaction = ArmReaction(card, 5);
    card.ClearLog();
    switch (end) {
      case End::Abort:
        EXPECT_EQ(lib.WDG_AbortEventRequest(0), 0u);
        break;
      case End::Close:
        EXPECT_EQ(lib.Ostrix_CloseCard(0), 0u);
        break;
      case End::Unplug:
        card.Unplug();
        break;
      case End::ShortEvent:
        card.QueuePacket(EventEndpoint, {5, 0, 0, 0});
        break;
    }
    ExpectReactionEnd(reaction);
    for (const Sent& s : SentTo(card)) EXPECT_NE(s.code, sim::IoctlControlTransfer) << s;
    EXPECT_EQ(winsim::ExitWindowsCalls().size(), 0u);
    if (end == End::Unplug) card.Replug();
    lib.Ostrix_CloseAll();
    lib.Unload();
  }
}

// A watchdog left to expire on the simulator's clock: its event makes the
// reaction stop it and restart the computer by force, with the shutdown
// privilege enabled only for that call.
TEST_F(WatchdogEvents, AnExpiringWatchdogIsStoppedAndTheComputerRestarted) {
  simclock::SetVirtual();
  sim::UsbCard& card = LoadCard();
  double timeoutMs = 2000;
  ASSERT_EQ(lib.WDG_SetTimeout(0, &timeoutMs), 0u);
  ASSERT_EQ(lib.WDG_Start(0), 0u);
  const HANDLE reaction = ArmReaction(card, 5);
  card.ClearLog();
  winsim::ClearSecurityCalls();
  simclock::Advance(2 * simclock::kFrequency);
  ExpectReactionEnd(reaction);

  EXPECT_EQ(SentTo(card), (std::vector<Sent>{Stop}));
  EXPECT_FALSE(card.Watchdog().running);
  ASSERT_EQ(card.WatchdogEvents().size(), 1u);
  EXPECT_EQ(card.WatchdogEvents()[0].kind, sim::UsbWatchdogEvent::Kind::Fired);
  const std::vector<winsim::SecurityCall> acts = winsim::ExitWindowsCalls();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].flags, UINT(EWX_REBOOT | EWX_FORCE));
  EXPECT_TRUE(acts[0].shutdownPrivilegeEnabled);
  EXPECT_FALSE(winsim::PrivilegeEnabled(SE_SHUTDOWN_NAME));
#if !defined(_WIN32)
  // The token was opened for the act alone and closed after it.
  using K = winsim::SecurityCall::Kind;
  std::vector<K> road;
  for (const winsim::SecurityCall& call : winsim::SecurityCalls()) road.push_back(call.kind);
  EXPECT_EQ(road, (std::vector<K>{K::LookupPrivilegeValue, K::OpenProcessToken, K::AdjustTokenPrivileges,
                                  K::ExitWindowsEx, K::AdjustTokenPrivileges, K::CloseToken}));
#endif
}

}  // namespace
