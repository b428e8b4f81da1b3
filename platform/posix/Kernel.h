// The stand-in's kernel: the object model shared by handles, waits, threads
// and device files. Private to platform/posix.
//
// One lock guards every kernel object, the handle table and every wait. A
// waiting thread queues a wait block on each object it waits for; whoever
// makes an object signalled satisfies the queued blocks at that moment, in
// FIFO order, consuming the state of auto-reset events, mutexes and
// semaphores. A waiter therefore never has to observe the signalled state
// itself, so SetEvent followed at once by ResetEvent still releases every
// thread that was waiting, as the libraries rely on.
#pragma once

#include "Win32StandIn.h"
#include "../devices/DeviceCalls.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winsim::kernel {

// The one lock. Never held while calling into a Device: a driver may
// complete a request, and so call back into the stand-in, from inside any of
// its entry points.
std::mutex& Lock();
using Guard = std::unique_lock<std::mutex>;

// The common "fail with this error" exit of a Win32 call.
using devices::Fail;

enum class Kind { Event, Mutex, Semaphore, Thread, Process, Token };

struct ThreadObject;
struct WaitBlock;

// A kernel object. State members of the derived types are guarded by Lock().
struct Object : std::enable_shared_from_this<Object> {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const Kind kind;
  // Wait blocks of the threads waiting on this object, oldest first.
  std::deque<WaitBlock*> waiters;

  // Whether a wait by `t` would be satisfied now.
  virtual bool SignalledFor(const ThreadObject& t) const = 0;
  // Consumes the state for `t`'s satisfied wait. True for an abandoned
  // mutex, which the wait reports as WAIT_ABANDONED.
  virtual bool Acquire(ThreadObject& /*t*/) { return false; }
};

struct EventObject final : Object {
  EventObject(bool manual, bool initial) : Object(Kind::Event), manualReset(manual), signalled(initial) {}
  bool SignalledFor(const ThreadObject&) const override { return signalled; }
  bool Acquire(ThreadObject&) override {
    if (!manualReset) signalled = false;
    return false;
  }
  const bool manualReset;
  bool signalled;
};

struct MutexObject final : Object {
  MutexObject() : Object(Kind::Mutex) {}
  bool SignalledFor(const ThreadObject& t) const override { return owner == nullptr || owner == &t; }
  bool Acquire(ThreadObject& t) override;
  ThreadObject* owner = nullptr;
  DWORD recursion = 0;
  // Set when the owner thread ended while holding it; cleared by the next
  // acquisition, which reports it.
  bool abandoned = false;
};

struct SemaphoreObject final : Object {
  SemaphoreObject(LONG initial, LONG maximum) : Object(Kind::Semaphore), count(initial), maximum(maximum) {}
  bool SignalledFor(const ThreadObject&) const override { return count > 0; }
  bool Acquire(ThreadObject&) override {
    --count;
    return false;
  }
  LONG count;
  const LONG maximum;
};

// Every thread that uses the stand-in has one, whether CreateThread made it
// or not; only CreateThread's threads also have a handle.
struct ThreadObject final : Object {
  explicit ThreadObject(DWORD tid) : Object(Kind::Thread), id(tid) {}
  bool SignalledFor(const ThreadObject&) const override { return ended; }
  const DWORD id;
  // Started by CreateThread: counted as live until it ends.
  bool created = false;
  int priority = THREAD_PRIORITY_NORMAL;
  DWORD suspendCount = 0;
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  // Mutexes this thread owns, abandoned when it ends.
  std::vector<std::shared_ptr<MutexObject>> owned;
  // A CreateThread thread started suspended waits here for ResumeThread.
  std::condition_variable resumed;

  // The host scheduler's side of the thread (Threads.cpp), apart from Lock():
  // the level the host should give it (a priority), its kernel id while it
  // runs (0 before and after), and the nice value the host last gave it.
  // hostMutex orders the host changes made for the thread by different
  // threads, and keeps the thread, and so its kernel id, alive through one.
  std::atomic<int> hostLevel{THREAD_PRIORITY_NORMAL};
  std::atomic<int> hostTid{0};
  int hostNice = 0;
  std::mutex hostMutex;
};

// One thread's wait in WaitForSingleObject / WaitForMultipleObjects.
struct WaitBlock {
  ThreadObject* thread = nullptr;
  std::vector<std::shared_ptr<Object>> objects;
  bool waitAll = false;
  bool done = false;
  DWORD result = WAIT_FAILED;
  std::condition_variable cv;
};

// Satisfies the waits queued on `o` that its present state allows, oldest
// first. Call with Lock() held after every change that may signal `o`.
void Dispatch(Object& o);

// The calling thread's object, created on first use. Does not take Lock().
ThreadObject& CurrentThread();
// Gives the calling thread, started by CreateThread, its object. The thread
// ends (is signalled, abandons its mutexes) when its thread storage goes.
void AdoptCurrentThread(std::shared_ptr<ThreadObject> self);
// Records the exit code that CreateThread's routine returned.
void SetExitCode(DWORD code);

// Whether the calling thread runs a library's entry notification
// (WinSimLoaderNotification).
bool InLoaderNotification();
// Ends the calling thread as FreeLibraryAndExitThread does.
[[noreturn]] void ExitCurrentThread(HMODULE module, DWORD code);

// The pseudo handles of GetCurrentThread and GetCurrentProcess. The latter
// has the value of INVALID_HANDLE_VALUE, as on Windows: closing it succeeds
// and does nothing, and a wait on it waits for this process to end.
inline const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
inline const HANDLE kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// This process, as a wait sees it: never signalled while anyone can wait.
struct ProcessObject final : Object {
  ProcessObject() : Object(Kind::Process) {}
  bool SignalledFor(const ThreadObject&) const override { return false; }
};

// A handle on the process token (Privileges.cpp), which keeps the rights it
// was opened with; the privileges are the process's, not the handle's.
// Never signalled.
struct TokenObject final : Object {
  explicit TokenObject(DWORD access) : Object(Kind::Token), rights(access) {}
  bool SignalledFor(const ThreadObject&) const override { return false; }
  const DWORD rights;
};
// Logs the close of a token handle (Privileges.cpp).
void RecordTokenClosed(HANDLE token);

// Handle table; all with Lock() held.
HANDLE InsertHandleLocked(std::shared_ptr<Object> object);
// Null for a handle that is not open. Resolves the pseudo handles to the
// calling thread's and the process's objects.
std::shared_ptr<Object> LookupLocked(HANDLE h);
// Removes and returns the object, or null for a handle that is not open.
std::shared_ptr<Object> RemoveHandleLocked(HANDLE h);

template <typename T>
std::shared_ptr<T> LookupLocked(HANDLE h, Kind kind) {
  std::shared_ptr<Object> o = LookupLocked(h);
  if (!o || o->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(o);
}

}  // namespace winsim::kernel
