// The Windows half of the fault catch: a vectored exception handler sends a
// fault back to the recovery point of the thread that raised it.
#include "platform/rtl/FaultCatch.h"

#include <atomic>

#include "platform/win32.h"

namespace rtl {
namespace {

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

}  // namespace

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

}  // namespace rtl
