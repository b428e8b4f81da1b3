// The events that register requests sent without a caller's record wait on:
// kept between requests rather than made per request, yet one per request in
// flight, never signalled stale, and all closed at unload.
#include <atomic>
#include <vector>

#include "tests/support/TestThread.h"
#include "tests/support/VeyraLib.h"

#if !defined(_WIN32)
#  include "platform/posix/WinSim.h"
#endif

namespace {

using Action = sim::Fault::Action;

constexpr uint32_t kClockRate = 0x0C;
constexpr uint32_t kRateDivisor = 0x10;

class RequestEvents : public veyratest::VeyraTest {
 protected:
  sim::AnalogBoard& StartOneBoard() { return *StartAndLoad({{.deviceId = 0x1100, .clockRate = 777}})[0]; }

  // Waits until the board shows a read of `offset` left pending.
  void AwaitPendingRead(const sim::AnalogBoard& board, uint16_t offset) {
    AwaitSim([&] {
      for (const sim::RequestLogEntry& e : board.Log())
        if (e.code == sim::IoctlReadRegister && e.offset == offset && e.error == ERROR_IO_PENDING) return true;
      return false;
    });
  }
};

#if !defined(_WIN32)
// Counting creations needs the stand-in's counter; the Windows build's
// events are the system's.
TEST_F(RequestEvents, ManyRequestsOnOneThreadCreateAtMostOneEvent) {
  StartOneBoard();
  const size_t createdBefore = winsim::EventsCreated();
  // A thread that ends after its request leaves its event behind for the
  // others, not with its own end.
  testsupport::Thread([&] { EXPECT_EQ(lib.PIO_In32(0, kClockRate), 777u); }).join();
  const size_t handlesAfterFirst = winsim::OpenHandleCount();
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(lib.PIO_Out32(0, kRateDivisor, i), 0u);
    ASSERT_EQ(lib.PIO_In32(0, kRateDivisor), i);
  }
  EXPECT_LE(winsim::EventsCreated() - createdBefore, 1u);
  EXPECT_EQ(winsim::OpenHandleCount(), handlesAfterFirst);
}
#endif

// The event of a request that completed at once is left signalled; the
// next request on the same thread takes that event again, and when the
// driver keeps it, its wait must last until the driver completes it.
TEST_F(RequestEvents, PendingRequestAfterAnImmediateOneWaitsForItsOwnCompletion) {
  sim::AnalogBoard& board = StartOneBoard();
  board.AddFault({.code = sim::IoctlReadRegister, .offset = kClockRate, .action = Action::Pend});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    board.ClearLog();
#if !defined(_WIN32)
    const size_t blockedBefore = winsim::BlockedWaitCount();
#endif
    std::atomic<bool> returned{false};
    uint32_t pended = 0;
    DWORD lastError = 0xBEEF;
    testsupport::Thread reader([&] {
      EXPECT_EQ(lib.PIO_Out32(0, kRateDivisor, 40 + round), 0u);
      pended = lib.PIO_In32(0, kClockRate);
      lastError = GetLastError();
      returned = true;
    });
    AwaitPendingRead(board, kClockRate);
#if !defined(_WIN32)
    // Until the reader waits (or has wrongly returned), completing its read
    // would hide a stale signal.
    AwaitSim([&] { return winsim::BlockedWaitCount() == blockedBefore + 1 || returned; });
#endif
    EXPECT_FALSE(returned) << "the pending read returned before the driver completed it";
    AwaitSim([&] { return board.CompletePending() == 1; });
    reader.join();
    EXPECT_EQ(pended, 777u);
    EXPECT_EQ(lastError, 0u);
  }
}

// While one thread's read waits in the driver, another thread's requests on
// the same board complete; had they shared the waiting read's event, its
// wait would have ended with them.
TEST_F(RequestEvents, ConcurrentRequestsEachCompleteTheirOwnRecord) {
  Start({{.deviceId = 0x1100, .clockRate = 777}});
  sim::AnalogBoard& board = sim::AnalogBus::At(0);
  const size_t baseline = winsim::OpenHandleCount();
  Load();
  board.AddFault({.code = sim::IoctlReadRegister, .offset = kClockRate, .action = Action::Pend});

#if !defined(_WIN32)
  const size_t blockedBefore = winsim::BlockedWaitCount();
#endif
  std::atomic<bool> returned{false};
  uint32_t pended = 0;
  testsupport::Thread reader([&] {
    pended = lib.PIO_In32(0, kClockRate);
    returned = true;
  });
  AwaitPendingRead(board, kClockRate);
#if !defined(_WIN32)
  // The reader is in its wait before the other requests complete, so that a
  // signal meant for them would reach it.
  AwaitSim([&] { return winsim::BlockedWaitCount() == blockedBefore + 1; });
#endif
  for (uint32_t value : {5u, 6u, 7u}) {
    EXPECT_EQ(lib.PIO_Out32(0, kRateDivisor, value), 0u);
    EXPECT_EQ(lib.PIO_In32(0, kRateDivisor), value);
  }
#if !defined(_WIN32)
  EXPECT_EQ(winsim::BlockedWaitCount(), blockedBefore + 1) << "another thread's completion ended the pending read's wait";
#endif
  EXPECT_FALSE(returned) << "another thread's completion ended the pending read";
  AwaitSim([&] { return board.CompletePending() == 1; });
  reader.join();
  EXPECT_EQ(pended, 777u);

  // Two requests were in flight at once, so two events are kept; unloading
  // closes both.
  lib.Unload();
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);
}

// Threads that take and give back events at the same time each get a
// different one: run under ThreadSanitizer, a list that is not safe to share
// shows here.
TEST_F(RequestEvents, ThreadsTakingEventsAtOnceReadTheirOwnValues) {
  StartOneBoard();
  std::vector<testsupport::Thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (lib.PIO_In32(0, kClockRate) != 777u) ++wrong;
    });
  }
  for (testsupport::Thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
