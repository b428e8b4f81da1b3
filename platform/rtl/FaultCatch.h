// Running code that is not ours (a client's callback) so that a processor
// fault inside it ends that code instead of the process.
//
// MinGW's compiler has no structured exception handling, and the fault guard
// cannot check code before it runs; so the thread marks a recovery point
// before it calls the code, and a process-wide handler (a signal handler on
// Linux, a vectored exception handler on Windows) sends a fault of that
// thread back to it. The frames the fault abandons are not unwound: their
// destructors do not run, as with longjmp. Faults of threads that are not
// inside such a call go on to whatever handled them before.
#pragma once

namespace rtl {

// Runs body(context) on this thread. False when a processor fault (an access
// violation or bus error, an illegal or privileged instruction, an integer
// division by zero or overflow) ended it early; true when it returned. A C++
// exception that leaves the body is not caught here: it goes on to the
// caller. A stack overflow is not promised: on Windows it is passed on (the
// thread's stack guard would stay spent), and on Linux it is caught only on
// a thread that has an alternate signal stack for the handler to run on.
// Calls may nest; a fault returns to the innermost.
bool CallCatchingFaults(void (*body)(void*), void* context);

// Withdraws the process-wide handler, where a call installed one: before the
// library that holds this code is unloaded, when no thread of the library
// can still be inside a call. A later call installs it again.
void ReleaseFaultCatching() noexcept;

}  // namespace rtl
