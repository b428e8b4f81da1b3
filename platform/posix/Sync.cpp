// Events, mutexes, semaphores and the waits on any kernel object.
#include "Kernel.h"
#include "WinSim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace winsim::kernel {
namespace {

// Waits queued and not yet satisfied. Guarded by Lock().
size_t blockedWaits = 0;

void Unqueue(WaitBlock& b) {
  for (const std::shared_ptr<Object>& o : b.objects) {
    auto it = std::find(o->waiters.begin(), o->waiters.end(), &b);
    if (it != o->waiters.end()) o->waiters.erase(it);
  }
}

// Completes `b` if the objects' present state allows it: wait-any takes the
// lowest signalled index, wait-all takes every object at once or none.
bool TrySatisfy(WaitBlock& b) {
  ThreadObject& t = *b.thread;
  const size_t n = b.objects.size();
  if (!b.waitAll) {
    for (size_t i = 0; i < n; ++i) {
      if (b.objects[i]->SignalledFor(t)) {
        const bool abandoned = b.objects[i]->Acquire(t);
        b.result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        b.done = true;
        return true;
      }
    }
    return false;
  }
  for (const std::shared_ptr<Object>& o : b.objects) {
    if (!o->SignalledFor(t)) return false;
  }
  DWORD result = WAIT_OBJECT_0;
  for (size_t i = 0; i < n; ++i) {
    if (b.objects[i]->Acquire(t) && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
  }
  b.result = result;
  b.done = true;
  return true;
}

// Handle validation for the waits; fails with ERROR_INVALID_HANDLE.
bool ResolveAll(DWORD n, const HANDLE* handles, std::vector<std::shared_ptr<Object>>& out) {
  out.reserve(n);
  for (DWORD i = 0; i < n; ++i) {
    std::shared_ptr<Object> o = LookupLocked(handles[i]);
    if (!o) return false;
    out.push_back(std::move(o));
  }
  return true;
}

// On Windows a thread cannot end while another runs a library's entry
// notification: a wait there for a thread that has not ended never returns.
void ReportWaitInLoaderNotification(const WaitBlock& b) {
  for (const std::shared_ptr<Object>& o : b.objects) {
    if (o->kind != Kind::Thread || !static_cast<const ThreadObject&>(*o).created) continue;
    std::fprintf(stderr,
                 "winsim: a library's entry notification waits for thread %u, which has not ended; "
                 "on Windows this wait never returns (the loader lock is held)\n",
                 unsigned(static_cast<const ThreadObject&>(*o).id));
    std::abort();
  }
}

DWORD Wait(DWORD n, const HANDLE* handles, bool waitAll, DWORD ms) {
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  // Read the deadline before anything can block, so the time-out counts from
  // the call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  ThreadObject& self = CurrentThread();
  WaitBlock b;
  b.thread = &self;
  b.waitAll = waitAll;

  Guard g(Lock());
  if (!ResolveAll(n, handles, b.objects)) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  if (waitAll) {
    // Taking the same object twice in one atomic acquisition has no meaning.
    for (size_t i = 0; i < b.objects.size(); ++i)
      for (size_t j = i + 1; j < b.objects.size(); ++j)
        if (b.objects[i] == b.objects[j]) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  }
  if (TrySatisfy(b)) return b.result;
  if (ms == 0) return WAIT_TIMEOUT;
  if (InLoaderNotification()) ReportWaitInLoaderNotification(b);

  for (const std::shared_ptr<Object>& o : b.objects) o->waiters.push_back(&b);
  ++blockedWaits;
  // Whoever signals an object completes the block and unqueues it, under the
  // lock; the waiter only has to notice `done`.
  if (ms == INFINITE) {
    b.cv.wait(g, [&] { return b.done; });
  } else if (!b.cv.wait_until(g, deadline, [&] { return b.done; })) {
    Unqueue(b);
    --blockedWaits;
    return WAIT_TIMEOUT;
  }
  return b.result;
}

}  // namespace

bool MutexObject::Acquire(ThreadObject& t) {
  if (owner == &t) {
    ++recursion;
    return false;
  }
  owner = &t;
  recursion = 1;
  t.owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
  const bool wasAbandoned = abandoned;
  abandoned = false;
  return wasAbandoned;
}

void Dispatch(Object& o) {
  // Satisfying one block may change what the next may take (an auto-reset
  // event or a semaphore gets consumed), so rescan from the oldest after
  // each one. Lists are short.
  for (bool progress = true; progress;) {
    progress = false;
    for (WaitBlock* b : o.waiters) {
      if (TrySatisfy(*b)) {
        Unqueue(*b);
        --blockedWaits;
        b->cv.notify_one();
        progress = true;
        break;
      }
    }
  }
}

}  // namespace winsim::kernel

using namespace winsim::kernel;

namespace {

// The handle of a new object. Success clears the last error, as the Create
// calls do (a named object that already existed would report 183 here; names
// are not supported).
HANDLE Created(std::shared_ptr<Object> o) {
  HANDLE h;
  {
    Guard g(Lock());
    h = InsertHandleLocked(std::move(o));
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

// Successful event creations, for winsim::EventsCreated.
std::atomic<size_t> eventsCreated{0};

template <typename Name>
HANDLE CreateEventImpl(BOOL manualReset, BOOL initialState, const Name* name) {
  if (name != nullptr) return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  eventsCreated.fetch_add(1, std::memory_order_relaxed);
  return Created(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

// Mutex creations that a test has armed to fail. Guarded by Lock().
size_t mutexFailuresArmed = 0;

bool TakeArmedMutexFailure() {
  Guard g(Lock());
  if (mutexFailuresArmed == 0) return false;
  --mutexFailuresArmed;
  return true;
}

template <typename Name>
HANDLE CreateMutexImpl(BOOL initialOwner, const Name* name) {
  if (name != nullptr) return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  if (TakeArmedMutexFailure()) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
  auto m = std::make_shared<MutexObject>();
  if (initialOwner) {
    // Nobody else can see the mutex before its handle exists.
    ThreadObject& self = CurrentThread();
    Guard g(Lock());
    m->Acquire(self);
  }
  return Created(std::move(m));
}

template <typename Name>
HANDLE CreateSemaphoreImpl(LONG initial, LONG maximum, const Name* name) {
  if (name != nullptr || maximum <= 0 || initial < 0 || initial > maximum)
    return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  return Created(std::make_shared<SemaphoreObject>(initial, maximum));
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  return CreateEventImpl(bManualReset, bInitialState, lpName);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  return CreateEventImpl(bManualReset, bInitialState, lpName);
}

BOOL SetEvent(HANDLE hEvent) {
  Guard g(Lock());
  auto e = LookupLocked<EventObject>(hEvent, Kind::Event);
  if (!e) return Fail(ERROR_INVALID_HANDLE);
  e->signalled = true;
  Dispatch(*e);
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  Guard g(Lock());
  auto e = LookupLocked<EventObject>(hEvent, Kind::Event);
  if (!e) return Fail(ERROR_INVALID_HANDLE);
  e->signalled = false;
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  return CreateMutexImpl(bInitialOwner, lpName);
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
  return CreateMutexImpl(bInitialOwner, lpName);
}

BOOL ReleaseMutex(HANDLE hMutex) {
  ThreadObject& self = CurrentThread();
  Guard g(Lock());
  auto m = LookupLocked<MutexObject>(hMutex, Kind::Mutex);
  if (!m) return Fail(ERROR_INVALID_HANDLE);
  if (m->owner != &self) return Fail(ERROR_NOT_OWNER);
  if (--m->recursion == 0) {
    m->owner = nullptr;
    std::erase(self.owned, m);
    Dispatch(*m);
  }
  return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  return CreateSemaphoreImpl(lInitialCount, lMaximumCount, lpName);
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName) {
  return CreateSemaphoreImpl(lInitialCount, lMaximumCount, lpName);
}

// A release that would pass the maximum changes nothing.
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  Guard g(Lock());
  auto s = LookupLocked<SemaphoreObject>(hSemaphore, Kind::Semaphore);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (lReleaseCount <= 0) return Fail(ERROR_INVALID_PARAMETER);
  if (lReleaseCount > s->maximum - s->count) return Fail(ERROR_TOO_MANY_POSTS);
  if (lpPreviousCount) *lpPreviousCount = s->count;
  s->count += lReleaseCount;
  Dispatch(*s);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) { return Wait(1, &hHandle, false, dwMilliseconds); }

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return Wait(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

namespace winsim {

size_t BlockedWaitCount() {
  Guard g(Lock());
  return blockedWaits;
}

size_t EventsCreated() { return eventsCreated.load(std::memory_order_relaxed); }

void FailCreateMutex(size_t count) {
  Guard g(Lock());
  mutexFailuresArmed = count;
}

}  // namespace winsim
