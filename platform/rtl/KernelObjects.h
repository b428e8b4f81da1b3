// Kernel objects as every unit of ours uses them: created or thrown for, and
// a mutex held for a scope.
#pragma once

#include "platform/win32.h"

#include <system_error>

namespace rtl {

// The calling thread's last error, thrown as a system error naming What.
[[noreturn]] inline void ThrowLastError(const char* What) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), What);
}

// Handle, as a creating call returned it; a failed creation (nil) throws its
// last error instead.
inline HANDLE CreatedOrThrow(HANDLE Handle, const char* What) {
  if (Handle == nullptr) ThrowLastError(What);
  return Handle;
}

// A new unnamed event, or the creation's error thrown.
inline HANDLE NewEvent(bool ManualReset, bool Signalled = false) {
  return CreatedOrThrow(CreateEventW(nullptr, ManualReset, Signalled, nullptr), "CreateEventW");
}

// Waits for a mutex without a time limit. A mutex its last owner left
// abandoned is taken all the same: what it guards is the waiter's now.
inline bool TakeMutex(HANDLE hMutex) {
  const DWORD wait = WaitForSingleObject(hMutex, INFINITE);
  return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

// A Win32 mutex owned for a scope and released as it ends. Whoever must not
// go on unguarded checks Taken(): a wait can fail only on a handle that is
// not a mutex.
class TMutexHold {
 public:
  explicit TMutexHold(HANDLE hMutex) : hMutex_(hMutex), taken_(TakeMutex(hMutex)) {}
  ~TMutexHold() {
    if (taken_) ReleaseMutex(hMutex_);
  }
  TMutexHold(const TMutexHold&) = delete;
  TMutexHold& operator=(const TMutexHold&) = delete;
  bool Taken() const { return taken_; }

 private:
  const HANDLE hMutex_;
  const bool taken_;
};

}  // namespace rtl
