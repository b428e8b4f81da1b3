// The handle table: one for every kind of kernel object, so that CloseHandle
// and the waits accept any of them, and a leak of any kind shows in
// OpenHandleCount.
#include "platform/posix/Kernel.h"
#include "platform/posix/WinSim.h"
#include "platform/devices/DeviceCalls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <shared_mutex>
#include <unordered_map>

namespace winsim::kernel {
namespace {

// Every wait, signal and device request looks its objects up, from every
// thread at once, while handles come and go far less often. So the table is
// split by handle value into parts of their own, and a lookup shares its
// part's lock: threads working on the same objects do not queue behind each
// other for the table, only behind an insert or a removal in that part.
class HandleTable {
 public:
  // Handle values are never reused: a stale handle then fails with
  // ERROR_INVALID_HANDLE instead of naming some newer object. Multiples of
  // four from 4 on, as Windows hands them out, so they never collide with
  // 0, INVALID_HANDLE_VALUE (-1) or the current-thread pseudo handle (-2).
  HANDLE Insert(std::shared_ptr<Object> object) {
    const uintptr_t value = next_.fetch_add(4, std::memory_order_relaxed);
    Part& p = PartOf(value);
    std::lock_guard<std::shared_mutex> g(p.lock);
    p.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  }

  std::shared_ptr<Object> Find(HANDLE h) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(h);
    Part& p = PartOf(value);
    std::shared_lock<std::shared_mutex> g(p.lock);
    auto it = p.objects.find(value);
    return it == p.objects.end() ? nullptr : it->second;
  }

  std::shared_ptr<Object> Remove(HANDLE h) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(h);
    Part& p = PartOf(value);
    std::lock_guard<std::shared_mutex> g(p.lock);
    auto it = p.objects.find(value);
    if (it == p.objects.end()) return nullptr;
    std::shared_ptr<Object> o = std::move(it->second);
    p.objects.erase(it);
    return o;
  }

  size_t Size() {
    size_t n = 0;
    for (Part& p : parts_) {
      std::shared_lock<std::shared_mutex> g(p.lock);
      n += p.objects.size();
    }
    return n;
  }

 private:
  // Each on a cache line of its own, so that work in one part does not slow
  // the others.
  struct alignas(64) Part {
    std::shared_mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
  };
  static constexpr size_t kParts = 16;

  // Handles are handed out in turn, so neighbours fall in different parts.
  Part& PartOf(uintptr_t value) { return parts_[(value >> 2) % kParts]; }

  std::atomic<uintptr_t> next_{4};
  std::array<Part, kParts> parts_;
};

// Both are created on first use and never destroyed, so that libraries
// closing handles from their own static destructors at exit still find them.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

std::mutex& Lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

HANDLE InsertHandleLocked(std::shared_ptr<Object> object) { return Table().Insert(std::move(object)); }

std::shared_ptr<Object> LookupLocked(HANDLE h) {
  if (h == kCurrentThreadPseudoHandle) return CurrentThread().shared_from_this();
  if (h == kCurrentProcessPseudoHandle) {
    static const std::shared_ptr<Object> process = std::make_shared<ProcessObject>();
    return process;
  }
  return Table().Find(h);
}

std::shared_ptr<Object> RemoveHandleLocked(HANDLE h) { return Table().Remove(h); }

}  // namespace winsim::kernel

using namespace winsim::kernel;

// The object itself lives on while a waiter or a pending request still holds
// it; only the handle goes. Closing a pseudo handle is a harmless no-op, as
// on Windows. A device file is the device layer's to close.
BOOL CloseHandle(HANDLE hObject) {
  if (hObject == kCurrentThreadPseudoHandle || hObject == kCurrentProcessPseudoHandle) return TRUE;
  if (winsim::devices::CloseDevice(hObject)) return TRUE;
  // The object goes outside the table's lock: its last reference may be
  // this one.
  const std::shared_ptr<Object> o = RemoveHandleLocked(hObject);
  if (!o) return Fail(ERROR_INVALID_HANDLE);
  if (o->kind == Kind::Token) RecordTokenClosed(hObject);
  return TRUE;
}

// Within this process only: a new handle to the same object.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
  if (hSourceProcessHandle != kCurrentProcessPseudoHandle || hTargetProcessHandle != kCurrentProcessPseudoHandle)
    return Fail(ERROR_INVALID_HANDLE);
  if (lpTargetHandle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if ((dwOptions & ~static_cast<DWORD>(DUPLICATE_SAME_ACCESS)) != 0) return Fail(ERROR_INVALID_PARAMETER);
  // The pseudo handles duplicate into real handles on Windows; the libraries
  // never ask for that, so it is refused rather than imitated.
  if (hSourceHandle == kCurrentThreadPseudoHandle || hSourceHandle == kCurrentProcessPseudoHandle)
    return Fail(ERROR_INVALID_HANDLE);
  std::shared_ptr<Object> o = LookupLocked(hSourceHandle);
  if (!o) return Fail(ERROR_INVALID_HANDLE);
  *lpTargetHandle = InsertHandleLocked(std::move(o));
  return TRUE;
}

HANDLE GetCurrentProcess(void) { return kCurrentProcessPseudoHandle; }

namespace winsim {

size_t OpenHandleCount() { return Table().Size(); }

size_t WaiterCount(HANDLE h) {
  std::shared_ptr<Object> o = LookupLocked(h);
  if (!o) return 0;
  std::lock_guard<std::mutex> g(o->lock);
  return size_t(std::count_if(o->waiters.begin(), o->waiters.end(),
                              [](const std::shared_ptr<WaitBlock>& b) { return !b->claimed.load(); }));
}

}  // namespace winsim
