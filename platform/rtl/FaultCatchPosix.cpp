// The POSIX half of the fault catch: a signal handler jumps back to the
// recovery point of the thread whose instruction faulted.
#include "platform/rtl/FaultCatch.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <iterator>

namespace rtl {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// The thread's innermost recovery point. Static thread storage, since the
// signal handler reads it: the first touch of a dynamically allocated slot
// may allocate, which a signal handler must not.
[[gnu::tls_model("initial-exec")]] thread_local sigjmp_buf* recoveryPoint = nullptr;

// Guards the installation; `installed` lets every later call skip the lock.
// All of it is constant-initialised and never destroyed, since the library's
// shut-down may run after the C++ runtime destroyed its objects.
pthread_mutex_t installLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> installed{false};
struct sigaction previous[std::size(kFaultSignals)];

size_t IndexOf(int sig) {
  size_t i = 0;
  while (kFaultSignals[i] != sig) ++i;
  return i;
}

// A signal this thread's own instruction raised (not one sent to it) carries
// a positive code.
bool RaisedByAnInstruction(const siginfo_t* info) { return info->si_code > 0; }

// Hands the signal to the handler that was there before ours. With no
// handler, the default action is put back and the signal comes again: a
// faulting instruction runs again and faults again, and a sent signal is
// raised once more (it waits, blocked, until this handler returns).
void PassOn(int sig, siginfo_t* info, void* uc) {
  const struct sigaction& before = previous[IndexOf(sig)];
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    before.sa_sigaction(sig, info, uc);
    return;
  }
  if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
    return;
  }
  // An ignored fault cannot be ignored: the kernel ends the process for it.
  if (before.sa_handler == SIG_IGN && !RaisedByAnInstruction(info)) return;
  const int savedErrno = errno;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  if (!RaisedByAnInstruction(info)) raise(sig);
  errno = savedErrno;
}

void OnFault(int sig, siginfo_t* info, void* uc) {
  sigjmp_buf* point = recoveryPoint;
  if (point != nullptr && RaisedByAnInstruction(info)) siglongjmp(*point, 1);
  PassOn(sig, info, uc);
}

bool IsOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnFault;
}

void Install() {
  if (installed.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&installLock);
  if (!installed.load(std::memory_order_relaxed)) {
    struct sigaction ours {};
    ours.sa_sigaction = OnFault;
    // On the thread's alternate stack where it has one. The signals stay
    // blocked while the handler runs; the jump back restores the mask that
    // the recovery point saved.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
      // What was there is kept before ours replaces it, so that a fault
      // of another thread meanwhile finds it.
      sigaction(kFaultSignals[i], nullptr, &previous[i]);
      sigaction(kFaultSignals[i], &ours, nullptr);
    }
    installed.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&installLock);
}

}  // namespace

bool CallCatchingFaults(void (*body)(void*), void* context) {
  Install();
  sigjmp_buf point;
  sigjmp_buf* const outer = recoveryPoint;
  // The mask is saved with the point: the handler runs with the signal
  // blocked, and the jump must unblock it for the next fault.
  if (sigsetjmp(point, 1) != 0) {
    recoveryPoint = outer;
    return false;
  }
  recoveryPoint = &point;
  try {
    body(context);
  } catch (...) {
    recoveryPoint = outer;
    throw;
  }
  recoveryPoint = outer;
  return true;
}

void ReleaseFaultCatching() noexcept {
  pthread_mutex_lock(&installLock);
  if (installed.load(std::memory_order_relaxed)) {
    // A handler installed after ours may pass signals on to ours; where one
    // did, all of ours stay.
    bool allOurs = true;
    for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
      struct sigaction current;
      sigaction(kFaultSignals[i], nullptr, &current);
      allOurs = allOurs && IsOurs(current);
    }
    if (allOurs) {
      for (size_t i = 0; i < std::size(kFaultSignals); ++i) sigaction(kFaultSignals[i], &previous[i], nullptr);
      installed.store(false, std::memory_order_release);
    }
  }
  pthread_mutex_unlock(&installLock);
}

}  // namespace rtl
