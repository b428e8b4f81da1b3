#include "FaultCatch.h"

#include <atomic>

#if defined(_WIN32)
#  include "win32.h"
#else
#  include <pthread.h>
#  include <setjmp.h>
#  include <signal.h>

#  include <cerrno>
#  include <iterator>
#endif

namespace rtl {
namespace {

#if defined(_WIN32)

// Where a thread inside a call resumes after a fault: the registers at the
// moment of capture, and whether the fault has happened. A thread's
// innermost recovery sits in a TLS slot of the system's own (the compiler's
// emulated thread storage costs a handle per thread and disturbs the last
// error).
struct Recovery {
  CONTEXT context;  // the declaration aligns it as the system requires
  volatile LONG faulted;
  Recovery* outer;
};

// Guards the handler and the slot, which the first call installs and the
// library's shut-down withdraws. `installed` lets every later call skip the
// lock.
SRWLOCK installLock = SRWLOCK_INIT;
std::atomic<bool> installed{false};
PVOID handler = nullptr;
DWORD slot = TLS_OUT_OF_INDEXES;

bool IsProcessorFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
      return true;
    default:
      return false;
  }
}

// The thread's innermost recovery. TlsGetValue clears the last error, which
// belongs to the code that was running.
Recovery* Current() {
  const DWORD lastError = GetLastError();
  auto* recovery = static_cast<Recovery*>(TlsGetValue(slot));
  SetLastError(lastError);
  return recovery;
}

// Every other exception, C++ exceptions above all (raised as exceptions of
// the system on 64-bit Windows), and every fault of a thread outside a call,
// goes on to the handlers behind this one untouched.
LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  if (!IsProcessorFault(info->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  // Withdrawn meanwhile (a thread of the client faulting while the library
  // is let go): the slot may be freed already.
  if (!installed.load(std::memory_order_acquire)) return EXCEPTION_CONTINUE_SEARCH;
  Recovery* recovery = Current();
  if (recovery == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  recovery->faulted = 1;
  *info->ContextRecord = recovery->context;
  return EXCEPTION_CONTINUE_EXECUTION;
}

void Install() {
  if (installed.load(std::memory_order_acquire)) return;
  AcquireSRWLockExclusive(&installLock);
  if (!installed.load(std::memory_order_relaxed)) {
    // The slot first: the handler reads it from the moment it is added.
    // Added last, so that a client's own vectored handlers see their
    // exceptions before this one does.
    slot = TlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES) handler = AddVectoredExceptionHandler(0, OnException);
    if (handler != nullptr) {
      installed.store(true, std::memory_order_release);
    } else if (slot != TLS_OUT_OF_INDEXES) {
      TlsFree(slot);
      slot = TLS_OUT_OF_INDEXES;
    }
  }
  ReleaseSRWLockExclusive(&installLock);
}

// Resumed at the capture after a fault, the thread has the registers of the
// moment of capture and this frame as the body left it. The two returns are
// told apart by memory reached through a volatile slot of this frame, never
// by a register; nothing else is used after the second return. Kept out of
// line so that the frame is this function's own.
[[gnu::noinline]] bool CaptureAndRun(Recovery* recovery, void (*body)(void*), void* context) {
  Recovery* volatile kept = recovery;
  RtlCaptureContext(&kept->context);
  if (kept->faulted != 0) return false;
  TlsSetValue(slot, kept);
  body(context);
  return true;
}

#else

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

#endif

}  // namespace

#if defined(_WIN32)

bool CallCatchingFaults(void (*body)(void*), void* context) {
  Install();
  if (!installed.load(std::memory_order_acquire)) {
    // No handler could be had: the body runs unguarded.
    body(context);
    return true;
  }
  Recovery recovery{};
  recovery.outer = Current();
  bool returned;
  try {
    returned = CaptureAndRun(&recovery, body, context);
  } catch (...) {
    TlsSetValue(slot, recovery.outer);
    throw;
  }
  TlsSetValue(slot, recovery.outer);
  return returned;
}

void ReleaseFaultCatching() noexcept {
  AcquireSRWLockExclusive(&installLock);
  installed.store(false, std::memory_order_release);
  if (handler != nullptr) {
    RemoveVectoredExceptionHandler(handler);
    handler = nullptr;
  }
  if (slot != TLS_OUT_OF_INDEXES) {
    TlsFree(slot);
    slot = TLS_OUT_OF_INDEXES;
  }
  ReleaseSRWLockExclusive(&installLock);
}

#else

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

#endif

}  // namespace rtl
