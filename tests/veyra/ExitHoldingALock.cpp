// The process ends while a thread of its own is stopped inside a lock of the
// simulated machine, with the library loaded: the clock's lock, or the
// board's (HOLD_BOARD_LOCK). On Windows the system ends that thread where it
// stands before any library hears of the end, and the lock stays held for
// good, as it would for a clock stepper ended inside a step; nothing on the
// way out may wait for it. Exit code 0 is the pass; a wait hangs until the
// test's time-out.
#include "platform/devices/Clock.h"
#include "sim/analog/AnalogBoard.h"
#include "tests/support/SharedLibrary.h"
#include "veyra.h"

namespace {

// Never unloaded: the process ends with it. Held by a global so that the
// leak checker sees it reachable.
testsupport::SharedLibrary* library = nullptr;

HANDLE inside = nullptr;

void StayInside() {
  SetEvent(inside);
  Sleep(INFINITE);
}

DWORD WINAPI HoldTheLock(LPVOID) {
#if defined(HOLD_BOARD_LOCK)
  sim::AnalogBus::At(0).RunHoldingLock(StayInside);
#else
  winsim::clock::RunHoldingLock(StayInside);
#endif
  return 0;
}

}  // namespace

int main() {
  sim::AnalogBus::Reset();
  sim::AnalogBus::Add({.deviceId = 0x1100});
  library = new testsupport::SharedLibrary;
  if (!library->Open(VEYRA_LIBRARY_PATH)) return 2;
  const auto in32 = reinterpret_cast<decltype(&PIO_In32)>(library->Symbol("PIO_In32"));
  if (in32 == nullptr || in32(0, 0x0C) != 10'000'000) return 3;
  inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (inside == nullptr || CreateThread(nullptr, 0, &HoldTheLock, nullptr, 0, nullptr) == nullptr) return 4;
  if (WaitForSingleObject(inside, INFINITE) != WAIT_OBJECT_0) return 5;
  return 0;
}
