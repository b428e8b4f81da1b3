// Events, mutexes, semaphores and the waits on any kernel object.
#include "platform/posix/Kernel.h"
#include "platform/posix/WinSim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace winsim::kernel {
namespace {

// Waits queued and not yet claimed.
std::atomic<size_t> blockedWaits{0};

using Objects = std::vector<std::shared_ptr<Object>>;

// The locks of a wait's objects, each once, taken in address order (the
// order every holder of more than one object lock keeps).
class ObjectLocks {
 public:
  explicit ObjectLocks(const Objects& objects) {
    for (const std::shared_ptr<Object>& o : objects) locked_[n_++] = o.get();
    std::sort(locked_.begin(), locked_.begin() + n_);
    n_ = size_t(std::unique(locked_.begin(), locked_.begin() + n_) - locked_.begin());
    for (size_t i = 0; i < n_; ++i) locked_[i]->lock.lock();
  }
  ~ObjectLocks() {
    for (size_t i = n_; i-- > 0;) locked_[i]->lock.unlock();
  }
  ObjectLocks(const ObjectLocks&) = delete;
  ObjectLocks& operator=(const ObjectLocks&) = delete;

 private:
  std::array<Object*, MAXIMUM_WAIT_OBJECTS> locked_{};
  size_t n_ = 0;
};

// Which object a wait may take now, with every object's lock held: for
// wait-any the lowest signalled index, for wait-all 0 once all are
// signalled; -1 while it must wait.
int Ready(const ThreadObject& t, const Objects& objects, bool waitAll) {
  for (size_t i = 0; i < objects.size(); ++i) {
    const bool signalled = objects[i]->SignalledFor(t);
    if (!waitAll && signalled) return int(i);
    if (waitAll && !signalled) return -1;
  }
  return waitAll ? 0 : -1;
}

// Consumes what Ready found and returns the wait's result: wait-any takes
// its one object, wait-all every object at once.
DWORD Take(ThreadObject& t, const Objects& objects, bool waitAll, int index) {
  if (!waitAll) {
    const bool abandoned = objects[size_t(index)]->Acquire(t);
    return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + DWORD(index);
  }
  DWORD result = WAIT_OBJECT_0;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->Acquire(t) && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + DWORD(i);
  }
  return result;
}

bool Claim(WaitBlock& b) {
  bool expected = false;
  if (!b.claimed.compare_exchange_strong(expected, true)) return false;
  blockedWaits.fetch_sub(1);
  return true;
}

void WakeNow(WaitBlock& b) {
  {
    std::lock_guard<std::mutex> g(b.wakeLock);
    b.woken.store(true, std::memory_order_release);
  }
  b.wake.notify_one();
}

// The wake-ups the calling thread holds back (HoldWakes): the waits are
// already satisfied, only their threads are not yet told. The depth has no
// destructor, so that a thread's last signals, made as its storage goes
// (EndThreadObject), still read it; the list is touched only inside a hold.
thread_local int heldWakeDepth = 0;
thread_local std::vector<std::shared_ptr<WaitBlock>> heldWakes;

void Wake(const std::shared_ptr<WaitBlock>& b) {
  if (heldWakeDepth > 0) {
    heldWakes.push_back(b);
  } else {
    WakeNow(*b);
  }
}

// A wait that is satisfied within a few microseconds costs less spun than
// slept: sleeping costs the signaller a wake-up and the waiter a switch
// back, each some tens of microseconds on a virtual machine, where a thread
// handing work to another often signals again at once. Looks until then,
// or the deadline, whichever comes first; the wait proper follows either
// way.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(20);

void SpinBeforeSleep(const WaitBlock& b, std::chrono::steady_clock::time_point deadline) {
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kSpinBeforeSleep);
  while (!b.woken.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
}

// Takes the block out of every queue; with its objects' locks held.
void UnqueueLocked(const std::shared_ptr<WaitBlock>& b) {
  for (const std::shared_ptr<Object>& o : b->objects) std::erase(o->waiters, b);
}

// Satisfies `b` if its objects' state allows, with all their locks held.
bool TrySatisfyLocked(const std::shared_ptr<WaitBlock>& b) {
  if (b->claimed.load()) return false;
  const int index = Ready(*b->thread, b->objects, b->waitAll);
  if (index < 0 || !Claim(*b)) return false;
  b->result = Take(*b->thread, b->objects, b->waitAll, index);
  UnqueueLocked(b);
  return true;
}

// Wake-ups of one signal, kept until the signalled object's lock is
// released: a thread woken earlier would only block on that lock.
class Woken {
 public:
  void Add(std::shared_ptr<WaitBlock> b) {
    if (n_ < inline_.size()) {
      inline_[n_++] = std::move(b);
    } else {
      more_.push_back(std::move(b));
    }
  }
  void WakeAll() {
    for (size_t i = 0; i < n_; ++i) Wake(inline_[i]);
    for (const std::shared_ptr<WaitBlock>& b : more_) Wake(b);
  }

 private:
  std::array<std::shared_ptr<WaitBlock>, 4> inline_;
  size_t n_ = 0;
  std::vector<std::shared_ptr<WaitBlock>> more_;
};

// Satisfies a wait-all queued on `o`, whose lock is held, when the locks of
// its other objects can be had without waiting. False when one was busy.
bool TryWaitAll(Object& o, const std::shared_ptr<WaitBlock>& b, bool& satisfied) {
  std::array<Object*, MAXIMUM_WAIT_OBJECTS> taken{};
  size_t n = 0;
  bool all = true;
  for (const std::shared_ptr<Object>& x : b->objects) {
    if (x.get() == &o) continue;
    if (!x->lock.try_lock()) {
      all = false;
      break;
    }
    taken[n++] = x.get();
  }
  satisfied = all && TrySatisfyLocked(b);
  while (n > 0) taken[--n]->lock.unlock();
  return all;
}

// Handle validation for the waits; fails with ERROR_INVALID_HANDLE.
bool ResolveAll(DWORD n, const HANDLE* handles, Objects& out) {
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
void ReportWaitInLoaderNotification(const Objects& objects) {
  for (const std::shared_ptr<Object>& o : objects) {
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
  Objects objects;
  if (!ResolveAll(n, handles, objects)) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  // One object waited for alone is a wait-any.
  waitAll = waitAll && n > 1;
  if (waitAll) {
    // Taking the same object twice in one atomic acquisition has no meaning.
    for (size_t i = 0; i < objects.size(); ++i)
      for (size_t j = i + 1; j < objects.size(); ++j)
        if (objects[i] == objects[j]) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  }

  std::shared_ptr<WaitBlock> b;
  {
    const ObjectLocks locks(objects);
    if (const int index = Ready(self, objects, waitAll); index >= 0) return Take(self, objects, waitAll, index);
    if (ms == 0) return WAIT_TIMEOUT;
    if (InLoaderNotification()) ReportWaitInLoaderNotification(objects);
    b = std::make_shared<WaitBlock>(self, std::move(objects), waitAll);
    for (const std::shared_ptr<Object>& o : b->objects) o->waiters.push_back(b);
    blockedWaits.fetch_add(1);
  }

  // Whoever signals an object claims and completes the block under the
  // objects' locks; the waiter only has to be woken.
  bool timedOut = false;
  SpinBeforeSleep(*b, deadline);
  {
    std::unique_lock<std::mutex> g(b->wakeLock);
    if (ms == INFINITE) {
      b->wake.wait(g, [&] { return b->woken.load(); });
    } else if (!b->wake.wait_until(g, deadline, [&] { return b->woken.load(); })) {
      // A signaller that claimed the block first is about to wake it.
      g.unlock();
      timedOut = Claim(*b);
      g.lock();
      if (!timedOut) b->wake.wait(g, [&] { return b->woken.load(); });
    }
  }
  // A wait-any satisfied through one object, or one timed out, may still be
  // queued on the others.
  if (timedOut || (!waitAll && b->objects.size() > 1)) {
    const ObjectLocks locks(b->objects);
    UnqueueLocked(b);
  }
  return timedOut ? WAIT_TIMEOUT : b->result;
}

}  // namespace

bool MutexObject::Acquire(ThreadObject& t) {
  if (owner == &t) {
    ++recursion;
    return false;
  }
  owner = &t;
  recursion = 1;
  {
    std::lock_guard<std::mutex> g(t.ownedLock);
    t.owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
  }
  const bool wasAbandoned = abandoned;
  abandoned = false;
  return wasAbandoned;
}

void Dispatch(Object& o, Guard& held) {
  Woken woken;
  std::vector<std::shared_ptr<WaitBlock>> retry;
  // One pass, oldest first: taking the state for one wait only ever leaves
  // less for the ones after it.
  for (size_t i = 0; i < o.waiters.size();) {
    const std::shared_ptr<WaitBlock> b = o.waiters[i];
    if (b->claimed.load()) {
      o.waiters.erase(o.waiters.begin() + ptrdiff_t(i));
      continue;
    }
    if (!b->waitAll) {
      // A wait-any needs only this object.
      const auto at = std::find_if(b->objects.begin(), b->objects.end(),
                                   [&](const std::shared_ptr<Object>& x) { return x.get() == &o; });
      if (o.SignalledFor(*b->thread) && Claim(*b)) {
        b->result = (o.Acquire(*b->thread) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + DWORD(at - b->objects.begin());
        o.waiters.erase(o.waiters.begin() + ptrdiff_t(i));
        woken.Add(b);
        continue;
      }
    } else if (o.SignalledFor(*b->thread)) {
      bool satisfied = false;
      if (!TryWaitAll(o, b, satisfied)) {
        retry.push_back(b);
      } else if (satisfied) {
        woken.Add(b);
        continue;  // unqueued from here too
      }
    }
    ++i;
  }
  held.unlock();
  woken.WakeAll();
  // A wait-all whose other objects were busy: checked again with all its
  // locks taken in order. The object may have been taken meanwhile, which
  // is then as if it had been taken first.
  for (const std::shared_ptr<WaitBlock>& b : retry) {
    bool satisfied;
    {
      const ObjectLocks locks(b->objects);
      satisfied = TrySatisfyLocked(b);
    }
    if (satisfied) Wake(b);
  }
}

void HoldWakes() { ++heldWakeDepth; }

void ReleaseWakes() {
  if (--heldWakeDepth > 0) return;
  // Woken in place, and the list keeps its room for the next hold: a hold
  // should not cost an allocation under the lock it spans.
  for (const std::shared_ptr<WaitBlock>& b : heldWakes) WakeNow(*b);
  heldWakes.clear();
}

void EndThreadObject(ThreadObject& t) {
  // Nobody can give the thread a mutex any more: it waits for nothing.
  std::vector<std::shared_ptr<MutexObject>> owned;
  {
    std::lock_guard<std::mutex> g(t.ownedLock);
    owned.swap(t.owned);
  }
  // A mutex whose owner is gone is abandoned: the next waiter gets it,
  // told so by WAIT_ABANDONED, instead of waiting forever.
  for (const std::shared_ptr<MutexObject>& m : owned) {
    Guard g(m->lock);
    m->owner = nullptr;
    m->recursion = 0;
    m->abandoned = true;
    Dispatch(*m, g);
  }
  Guard g(t.lock);
  t.ended = true;
  Dispatch(t, g);
}

}  // namespace winsim::kernel

using namespace winsim::kernel;

namespace {

// The handle of a new object. Success clears the last error, as the Create
// calls do (a named object that already existed would report 183 here; names
// are not supported).
HANDLE Created(std::shared_ptr<Object> o) {
  const HANDLE h = InsertHandleLocked(std::move(o));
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

// Mutex creations that a test has armed to fail.
std::atomic<size_t> mutexFailuresArmed{0};

bool TakeArmedMutexFailure() {
  size_t armed = mutexFailuresArmed.load();
  while (armed > 0 && !mutexFailuresArmed.compare_exchange_weak(armed, armed - 1)) {
  }
  return armed > 0;
}

template <typename Name>
HANDLE CreateMutexImpl(BOOL initialOwner, const Name* name) {
  if (name != nullptr) return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  if (TakeArmedMutexFailure()) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
  auto m = std::make_shared<MutexObject>();
  // Nobody else can see the mutex before its handle exists.
  if (initialOwner) m->Acquire(CurrentThread());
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

// The object outlives a CloseHandle of its handle meanwhile: the lookup
// holds a reference until the call is done.
BOOL SetEvent(HANDLE hEvent) {
  auto e = LookupLocked<EventObject>(hEvent, Kind::Event);
  if (!e) return Fail(ERROR_INVALID_HANDLE);
  Guard g(e->lock);
  e->signalled = true;
  Dispatch(*e, g);
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto e = LookupLocked<EventObject>(hEvent, Kind::Event);
  if (!e) return Fail(ERROR_INVALID_HANDLE);
  Guard g(e->lock);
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
  auto m = LookupLocked<MutexObject>(hMutex, Kind::Mutex);
  if (!m) return Fail(ERROR_INVALID_HANDLE);
  Guard g(m->lock);
  if (m->owner != &self) return Fail(ERROR_NOT_OWNER);
  if (--m->recursion == 0) {
    m->owner = nullptr;
    {
      std::lock_guard<std::mutex> owned(self.ownedLock);
      std::erase(self.owned, m);
    }
    Dispatch(*m, g);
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
  auto s = LookupLocked<SemaphoreObject>(hSemaphore, Kind::Semaphore);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (lReleaseCount <= 0) return Fail(ERROR_INVALID_PARAMETER);
  Guard g(s->lock);
  if (lReleaseCount > s->maximum - s->count) return Fail(ERROR_TOO_MANY_POSTS);
  if (lpPreviousCount) *lpPreviousCount = s->count;
  s->count += lReleaseCount;
  Dispatch(*s, g);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) { return Wait(1, &hHandle, false, dwMilliseconds); }

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return Wait(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

namespace winsim {

size_t BlockedWaitCount() { return blockedWaits.load(); }

size_t HeldWakeCount() { return kernel::heldWakes.size(); }

size_t EventsCreated() { return eventsCreated.load(std::memory_order_relaxed); }

void FailCreateMutex(size_t count) { mutexFailuresArmed.store(count); }

}  // namespace winsim
