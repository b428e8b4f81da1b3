// The simulated machine's clock and the stepper thread of its real-time mode.
#include "platform/devices/Clock.h"

#include "platform/devices/DeviceCalls.h"
#include "platform/devices/Locks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace winsim::clock {

namespace {

// The system's monotonic clock in ticks. On both builds it is the counter
// behind the system's own performance counter, so at speed 1 the clock reads
// what QueryPerformanceCounter of the real system would.
int64_t WallTicks() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, kFrequency>>>(since).count();
}

struct ClockState {
  Mutex mutex;
  bool isVirtual = false;
  // The value when the mode was entered (in virtual mode: the value), and the
  // wall ticks at that moment.
  int64_t base = WallTicks();
  int64_t wallBase = base;
  double speed = 1.0;
  // The latest value handed out: a speed change rounds, and time must not
  // go back across it.
  int64_t last = base;
  std::vector<StepHandler> handlers;
  // The stepper runs detached, so that its system resources go as soon as
  // it ends; `stepperRunning` tells whether it has. `wakeups` counts
  // WakeStepper calls, so that a stepper that found every device idle does
  // not end while a device it did not see running has just asked for steps.
  ConditionVariable changed;
  bool stepperRunning = false;
  bool stopping = false;
  bool wanted = false;
  uint64_t wakeups = 0;
};

// Never destroyed: devices read the clock from threads that may outlive
// every static object at exit.
ClockState& State() {
  static ClockState* state = new ClockState;
  return *state;
}

int64_t NowLocked(ClockState& c) {
  if (c.isVirtual) return c.base;
  const int64_t elapsed = WallTicks() - c.wallBase;
  const int64_t value = c.base + (c.speed == 1.0 ? elapsed : std::llround(static_cast<double>(elapsed) * c.speed));
  c.last = std::max(c.last, value);
  return c.last;
}

constexpr auto kStepInterval = std::chrono::microseconds(500);

void StepperMain() {
  // The stepper stands for the boards' own clocks, which run whatever the
  // computer does: a stepper that waits behind busy programs makes a late
  // burst of scans at once, more than the queued reads hold.
  devices::RunAsHardware();
  ClockState& c = State();
  std::unique_lock lock(c.mutex);
  while (!c.stopping && !c.isVirtual) {
    const uint64_t seen = c.wakeups;
    const std::vector<StepHandler> handlers = c.handlers;
    lock.unlock();
    bool busy = false;
    for (StepHandler step : handlers) busy = step() || busy;
    lock.lock();
    if (!busy && seen == c.wakeups) {
      c.wanted = false;
      break;
    }
    // A stop wakes it early.
    c.changed.wait_for(lock, kStepInterval);
  }
  c.stepperRunning = false;
  c.changed.notify_all();
}

#if defined(_WIN32)
DWORD WINAPI StepperThread(LPVOID) {
  StepperMain();
  return 0;
}
#endif

void StartStepperLocked(ClockState& c) {
  if (c.stepperRunning || c.stopping || c.isVirtual) return;
  // The new thread waits for the lock the caller holds before it looks.
#if defined(_WIN32)
  // The system's own thread: the threads runtime's keeps kernel objects
  // after its thread has ended, which a test's handle count would take for
  // a leak of the code under test.
  const HANDLE thread = CreateThread(nullptr, 0, &StepperThread, nullptr, 0, nullptr);
  if (thread == nullptr) return;
  CloseHandle(thread);
#else
  std::thread(StepperMain).detach();
#endif
  c.stepperRunning = true;
}

#if !defined(_WIN32)
// A Linux process's other threads run on while its exit handlers run, the
// stepper among them. (The Windows routing DLL calls StopAtExit from its
// entry point, which knows whether the process is ending.)
struct StopStepperAtExit {
  ~StopStepperAtExit() { StopAtExit(false); }
} stopStepperAtExit;
#endif

}  // namespace

void StopAtExit(bool processEnding) {
  if (processEnding) return;
  ClockState& c = State();
  std::unique_lock lock(c.mutex);
  c.stopping = true;
  c.changed.notify_all();
  for (int i = 0; i < 20 && c.stepperRunning; ++i) c.changed.wait_for(lock, std::chrono::milliseconds(10));
}

int64_t Frequency() { return kFrequency; }

int64_t Now() {
  ClockState& c = State();
  std::lock_guard lock(c.mutex);
  return NowLocked(c);
}

bool IsVirtual() {
  ClockState& c = State();
  std::lock_guard lock(c.mutex);
  return c.isVirtual;
}

void SetVirtual() {
  ClockState& c = State();
  std::lock_guard lock(c.mutex);
  c.base = NowLocked(c);
  c.isVirtual = true;
}

void SetRealTime(double speed) {
  if (!(speed > 0.0)) throw std::invalid_argument("the clock's speed must be above 0");
  ClockState& c = State();
  std::lock_guard lock(c.mutex);
  c.base = NowLocked(c);
  c.last = c.base;
  c.wallBase = WallTicks();
  c.speed = speed;
  c.isVirtual = false;
  if (c.wanted) StartStepperLocked(c);
}

void Advance(int64_t ticks) {
  if (ticks < 0) throw std::invalid_argument("the clock does not go back");
  ClockState& c = State();
  std::vector<StepHandler> handlers;
  {
    std::lock_guard lock(c.mutex);
    if (!c.isVirtual) throw std::logic_error("only virtual time is advanced");
    c.base += ticks;
    c.last = c.base;
    handlers = c.handlers;
  }
  bool busy = false;
  for (StepHandler step : handlers) busy = step() || busy;
  if (busy) {
    std::lock_guard lock(c.mutex);
    c.wanted = true;
  }
}

static_assert(kFrequency % 1'000'000 == 0, "a microsecond is a whole number of ticks");
void AdvanceMicroseconds(int64_t microseconds) { Advance(microseconds * (kFrequency / 1'000'000)); }

void AddStepHandler(StepHandler handler) {
  ClockState& c = State();
  std::lock_guard lock(c.mutex);
  c.handlers.push_back(handler);
}

void WakeStepper() {
  ClockState& c = State();
  std::lock_guard lock(c.mutex);
  ++c.wakeups;
  c.wanted = true;
  StartStepperLocked(c);
}

void RunHoldingLock(const std::function<void()>& body) {
  std::lock_guard lock(State().mutex);
  body();
}

void StopStepper() {
  ClockState& c = State();
  std::unique_lock lock(c.mutex);
  c.stopping = true;
  c.wanted = false;
  c.changed.notify_all();
  c.changed.wait(lock, [&] { return !c.stepperRunning; });
  c.stopping = false;
}

}  // namespace winsim::clock
