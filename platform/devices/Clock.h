// The simulated machine's clock: the time the simulated devices run on, and
// on Linux the stand-in's performance counter (QueryPerformanceCounter reads
// Now(), QueryPerformanceFrequency reports Frequency()).
//
// It ticks at a fixed 10 MHz in one of two modes:
//   real time (the default, speed 1): time = the value when the mode was
//     entered + wall-clock time elapsed since then x speed. At speed 1 from
//     process start it reads as the system's monotonic counter, so code that
//     paces itself on the performance counter works as on a real machine.
//   virtual: time stands still until a test advances it, so that everything
//     the devices do happens at exactly the ticks the test chooses. Code
//     that busy-waits on the performance counter (Linux) waits until the test
//     advances.
// A mode change continues from the current value: time never goes back.
//
// The devices model their hardware lazily: they bring themselves up to Now()
// whenever they are used, and on every step, so that what happens between
// uses (clocked conversions, interrupts) happens even when nobody calls.
// Steps are run by Advance in virtual mode, and in real-time mode by a
// stepper thread about every half millisecond of wall time (as the system's
// sleep granularity allows) while some device asks for steps.
//
// Every function is thread-safe. None is called with a device's lock held
// except Now() and WakeStepper(), which take only the clock's own lock; the
// step handlers are run with no clock lock held.
#pragma once

#include <cstdint>
#include <functional>

namespace winsim::clock {

constexpr int64_t kFrequency = 10'000'000;

// Ticks per second: kFrequency.
int64_t Frequency();
// The current time in ticks.
int64_t Now();
bool IsVirtual();

// Freezes time at its current value.
void SetVirtual();
// Time runs from its current value at `speed` times the wall clock (speed >
// 0, else std::invalid_argument). Starts the stepper if a device asked for
// steps.
void SetRealTime(double speed = 1.0);
// Virtual mode only (else std::logic_error): moves time forward by `ticks`
// (>= 0, else std::invalid_argument), then runs every step handler once, on
// the calling thread, before it returns.
void Advance(int64_t ticks);
void AdvanceMicroseconds(int64_t microseconds);

// A step handler brings its devices up to Now() and returns whether they
// still need steps (a device whose hardware runs by itself). Handlers are
// added once, at static initialisation, and stay for the process's life.
using StepHandler = bool (*)();
void AddStepHandler(StepHandler handler);
// A device's hardware started running: in real-time mode the stepper runs
// (it is started if it is not) until every handler returns false. In
// virtual mode the request is remembered for a later SetRealTime.
void WakeStepper();
// Ends the stepper thread and waits for it; forgets the request for steps.
// Called when the devices are removed.
void StopStepper();
// Called once, as the device layer goes away with its library or its
// process: asks the stepper to end and waits for it a bounded time, since it
// may be inside a device when the runtime tears the process down. When
// `processEnding` (rtl/LibraryEntry.h) the system has ended the stepper
// already, wherever it stood, perhaps holding the clock's lock: nothing is
// touched and nothing waited for.
void StopAtExit(bool processEnding);

// Runs `body` on the calling thread while it holds the clock's lock, as every
// reader of the clock briefly does: for tests of what a thread that the
// system ends inside the clock leaves behind.
void RunHoldingLock(const std::function<void()>& body);

}  // namespace winsim::clock
