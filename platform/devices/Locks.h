// The locks of the device layer and the simulated devices.
//
// On Windows the threads runtime's mutex makes a kernel event the first time
// it is contended and keeps it until the mutex is destroyed. The simulator's
// locks live as long as the process, so such events would show in a test's
// handle count as if the code under test had leaked them. There the locks are
// slim reader/writer locks and condition variables of the system, which hold
// no kernel object; elsewhere they are the standard ones. A SharedMutex is
// for what many threads look up and few change.
#pragma once

#include "platform/win32.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace winsim {

#if defined(_WIN32)

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != FALSE; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native_handle() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// The same lock, taken shared as well.
class SharedMutex : public Mutex {
 public:
  void lock_shared() { AcquireSRWLockShared(native_handle()); }
  void unlock_shared() { ReleaseSRWLockShared(native_handle()); }
};

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  void notify_one() { WakeConditionVariable(&cv_); }
  void notify_all() { WakeAllConditionVariable(&cv_); }
  void wait(std::unique_lock<Mutex>& lock) { SleepConditionVariableSRW(&cv_, lock.mutex()->native_handle(), INFINITE, 0); }
  template <typename Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate done) {
    while (!done()) wait(lock);
  }
  // Waits at most `timeout`, rounded up to the system's whole milliseconds.
  template <typename Rep, typename Period>
  void wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> timeout) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    SleepConditionVariableSRW(&cv_, lock.mutex()->native_handle(), static_cast<DWORD>(ms), 0);
  }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

#else

using Mutex = std::mutex;
using SharedMutex = std::shared_mutex;
using ConditionVariable = std::condition_variable;

#endif

}  // namespace winsim
