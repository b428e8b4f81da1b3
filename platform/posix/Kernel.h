// The stand-in's kernel: the object model shared by handles, waits, threads
// and device files. Private to platform/posix.
//
// Each kernel object has a lock of its own, which guards its state and the
// waits queued on it; the handle table has one for each of its parts. A
// waiting thread queues a wait block on each object it waits for; whoever
// makes an object signalled satisfies the queued blocks at that moment, in
// FIFO order, consuming the state of auto-reset events, mutexes and
// semaphores. A waiter therefore never has to observe the signalled state
// itself, so SetEvent followed at once by ResetEvent still releases every
// thread that was waiting, as the libraries rely on.
//
// Lock order: Lock() (thread records), then object locks in address order,
// then a thread's list of owned mutexes or the handle table, which take no
// other lock. A signaller holds one object's lock and may only try the
// locks of a wait-all's other objects; when one is taken, it checks that
// wait again once it has let its own go (Dispatch).
#pragma once

#include "platform/posix/Win32StandIn.h"
#include "platform/devices/DeviceCalls.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winsim::kernel {

// The lock of the thread records (Threads.cpp) and the token. Never held
// while calling into a Device: a driver may complete a request, and so call
// back into the stand-in, from inside any of its entry points; the same holds
// for every lock below.
std::mutex& Lock();
using Guard = std::unique_lock<std::mutex>;

// The common "fail with this error" exit of a Win32 call.
using devices::Fail;

enum class Kind { Event, Mutex, Semaphore, Thread, Process, Token };

struct ThreadObject;
struct WaitBlock;

// A kernel object. Its state, the state members of the derived types, and
// its queue are guarded by its own `lock`.
struct Object : std::enable_shared_from_this<Object> {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const Kind kind;
  std::mutex lock;
  // Wait blocks of the threads waiting on this object, oldest first. A
  // block satisfied through another object may stay here, claimed, until its
  // thread takes it out; nobody satisfies it twice.
  std::deque<std::shared_ptr<WaitBlock>> waiters;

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
  // Guarded by the object's lock, as a wait reads it; the rest by Lock().
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  // Mutexes this thread owns, abandoned when it ends. A waiter's mutex is
  // added by whichever thread satisfies its wait, hence a lock of its own.
  std::mutex ownedLock;
  std::vector<std::shared_ptr<MutexObject>> owned;
  // A CreateThread thread started suspended waits here for ResumeThread.
  std::condition_variable resumed;

  // The host scheduler's side of the thread (Threads.cpp), apart from Lock():
  // the level the host should give it (a priority), its kernel id while it
  // runs (0 before and after), and the nice value and slice the host last
  // gave it.
  // hostMutex orders the host changes made for the thread by different
  // threads, and keeps the thread, and so its kernel id, alive through one.
  std::atomic<int> hostLevel{THREAD_PRIORITY_NORMAL};
  std::atomic<int> hostTid{0};
  int hostNice = 0;
  bool hostShortSlice = false;
  std::mutex hostMutex;
};

// One thread's wait in WaitForSingleObject / WaitForMultipleObjects, queued
// on its objects while the thread sleeps. Whoever claims it (a signaller
// satisfying it, or the waiter timing out) alone decides its result.
struct WaitBlock {
  WaitBlock(ThreadObject& t, std::vector<std::shared_ptr<Object>> objs, bool all)
      : thread(&t), objects(std::move(objs)), waitAll(all) {}
  ThreadObject* const thread;
  const std::vector<std::shared_ptr<Object>> objects;
  const bool waitAll;
  // Set, under the locks of the objects it takes, by the one who satisfies
  // the wait, or by the waiter when its time is up.
  std::atomic<bool> claimed{false};
  // Written by the claimer before it wakes the thread.
  DWORD result = WAIT_FAILED;
  std::mutex wakeLock;
  std::condition_variable wake;
  // Set under wakeLock, so that a waiter going to sleep on `wake` cannot miss
  // it; atomic, so that a waiter may look before it sleeps.
  std::atomic<bool> woken{false};
};

// Satisfies the waits queued on `o` that its present state allows, oldest
// first, then releases `held` (o's lock) and wakes their threads. Call after
// every change that may signal `o`. A wait-all whose other objects' locks
// were busy is checked again, in lock order, before this returns.
void Dispatch(Object& o, Guard& held);

// Between these, the calling thread holds back the wake-ups of the waits it
// satisfies: the waits are satisfied at once, their threads told at the
// outermost ReleaseWakes. Pairs may nest. Nothing may wait inside a hold for
// what a thread it has woken would do: that thread is not yet running.
void HoldWakes();
void ReleaseWakes();

// Ends the calling thread's object as the thread ends: abandons the mutexes
// it owns, then signals it. Call after the exit code is set.
void EndThreadObject(ThreadObject& t);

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

// Handle table. It has a lock of its own, taken inside and innermost, so
// these may be called with or without Lock() or an object's lock held.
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
