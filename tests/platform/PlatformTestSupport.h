// Helpers shared by the platform suites: handshakes with the stand-in, and
// real pages that fault for the fault paths.
#pragma once

#include "platform/devices/Devices.h"
#include "tests/support/GuardedPages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

#if defined(_WIN32)
// The system does not show which threads wait on an object, so a test that
// must know its waiters are in place before it signals runs on the stand-in
// only.
#  define REQUIRES_WAITER_COUNT() \
    GTEST_SKIP() << "needs to see the threads waiting on an object, which only the stand-in shows"
#else
#  include "platform/posix/WinSim.h"

#  define REQUIRES_WAITER_COUNT() (void)0
#endif

namespace platform_test {

// Whether the Windows build runs under Wine, which differs from the
// documented behaviour in a few cases; those cases say so where they skip.
inline bool UnderWine() {
#if defined(_WIN32)
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
#else
  return false;
#endif
}

// Returns true once `condition` holds, polled without sleeping; false if it
// has not after 10 s of the wall clock, so that a broken stand-in fails the
// test instead of hanging it. Only a watchdog: a condition that another
// thread is about to make true takes microseconds, and far less than the
// limit on a machine ten times slower.
template <typename Condition>
[[nodiscard]] bool Eventually(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// The threads now blocked in a wait on `h`.
inline size_t WaitersOn([[maybe_unused]] HANDLE h) {
#if defined(_WIN32)
  ADD_FAILURE() << "WaitersOn in a test that does not start with REQUIRES_WAITER_COUNT()";
  return 0;
#else
  return winsim::WaiterCount(h);
#endif
}

// The wake-ups the calling thread holds back now.
inline size_t HeldWakes() {
#if defined(_WIN32)
  ADD_FAILURE() << "HeldWakes in a test that does not start with REQUIRES_WAITER_COUNT()";
  return 0;
#else
  return winsim::HeldWakeCount();
#endif
}

// Returns true once `n` threads are blocked waiting on `h`, so that a test
// signals only after its waiters are in place (no sleep involved); false if
// that never happens, so a broken stand-in fails the test instead of hanging.
[[nodiscard]] inline bool AwaitWaiters([[maybe_unused]] HANDLE h, [[maybe_unused]] size_t n) {
#if defined(_WIN32)
  ADD_FAILURE() << "AwaitWaiters in a test that does not start with REQUIRES_WAITER_COUNT()";
  return false;
#else
  return Eventually([&] { return WaitersOn(h) == n; });
#endif
}

using testsupport::GuardedPages;

// For a test whose assertions hold in every interleaving, which only wants
// its waiters in place so that the wake-up path is the one taken: on the
// stand-in it waits for them as AwaitWaiters does; where nobody can see the
// waiters it goes on at once and leaves the interleaving to the scheduler.
[[nodiscard]] inline bool PreferWaitersInPlace([[maybe_unused]] HANDLE h, [[maybe_unused]] size_t n) {
#if defined(_WIN32)
  return true;
#else
  return AwaitWaiters(h, n);
#endif
}

}  // namespace platform_test
