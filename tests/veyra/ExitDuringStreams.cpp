// A process that ends while two streams deliver to their callbacks, with the
// library still loaded: the exit must neither crash nor hang. On Windows the
// system has ended the library's threads before its detach runs; on Linux
// they still run while the exit handlers do. Exit code 0 is the pass.
#include <atomic>
#include <chrono>
#include <thread>

#include "sim/analog/AnalogBoard.h"
#include "tests/support/SharedLibrary.h"
#include "veyra.h"

namespace {

std::atomic<int> calls[2];

// Never unloaded: the process ends with it. Held by a global so that the
// leak checker sees it reachable.
testsupport::SharedLibrary* library = nullptr;

void VEYRA_VBCALL Count(uint64_t, uint32_t iSequencer, uint32_t, uint32_t*) { ++calls[iSequencer & 1]; }

template <typename F>
F Bind(testsupport::SharedLibrary& library, const char* name) {
  return reinterpret_cast<F>(library.Symbol(name));
}

}  // namespace

int main() {
  sim::AnalogBus::Reset();
  sim::AnalogBoard& board = sim::AnalogBus::Add({.deviceId = 0x1100});
  // Both sequencers convert at 10 kHz on the simulator's real-time clock.
  board.SetRegister(0x10, 4, 1000);
  board.SetRegister(0x14, 4, 1000);
  library = new testsupport::SharedLibrary;
  if (!library->Open(VEYRA_LIBRARY_PATH)) return 2;
  const auto configure = Bind<decltype(&ADC_ConfigureAcquire)>(*library, "ADC_ConfigureAcquire");
  const auto setCallback = Bind<decltype(&ADC_SetCallback)>(*library, "ADC_SetCallback");
  const auto stream = Bind<decltype(&ADC_AcquireStream)>(*library, "ADC_AcquireStream");
  if (configure == nullptr || setCallback == nullptr || stream == nullptr) return 3;
  for (uint32_t s = 0; s < 2; ++s) {
    if (configure(0, s, 1, 64) != 0 || setCallback(0, s, VEYRA_CALLBACK_RAW, reinterpret_cast<void*>(&Count)) != 0 ||
        stream(0, s) != 0)
      return 4;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (calls[0] < 3 || calls[1] < 3) {
    if (std::chrono::steady_clock::now() > deadline) return 5;
    std::this_thread::yield();
  }
  return 0;
}
