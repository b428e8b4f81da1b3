// A process that ends while a watchdog reaction thread waits in the driver
// for its event, with the library still loaded: the exit must neither crash
// nor hang, and the thread, armed to stop the watchdog and force a restart,
// must not act on whatever wakes it on the way out. On Windows the system
// has ended the thread before the library's detach runs; on Linux it still
// waits while the exit handlers run. Exit code 0 is the pass.
#include "ostrix.h"
#include "sim/usb/UsbCard.h"
#include "tests/support/SharedLibrary.h"

namespace {

// Never unloaded: the process ends with it. Held by a global so that the
// leak checker sees it reachable.
testsupport::SharedLibrary* library = nullptr;

// Stop the watchdog and force a restart: the most drastic reaction.
constexpr uint32_t DrasticAction = 5;

}  // namespace

int main() {
  sim::UsbBus::Reset();
  sim::UsbCard& card = sim::UsbBus::Add({.productId = 0x8080, .serialNumber = 1});
  library = new testsupport::SharedLibrary;
  if (!library->Open(OSTRIX_LIBRARY_PATH)) return 2;
  const auto handleEvent = reinterpret_cast<decltype(&WDG_HandleEvent)>(library->Symbol("WDG_HandleEvent"));
  if (handleEvent == nullptr) return 3;
  if (handleEvent(0, DrasticAction) != 0) return 4;
  // The thread is blocked in the driver before the process starts to end.
  card.AwaitPendingTransfers(0x82, 1);
  return 0;
}
