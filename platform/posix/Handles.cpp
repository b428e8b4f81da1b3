// The handle table: one for every kind of kernel object, so that CloseHandle
// and the waits accept any of them, and a leak of any kind shows in
// OpenHandleCount.
#include "platform/posix/Kernel.h"
#include "platform/posix/WinSim.h"
#include "platform/devices/DeviceCalls.h"

#include <algorithm>
#include <unordered_map>

namespace winsim::kernel {
namespace {

struct HandleTable {
  // Handle values are never reused: a stale handle then fails with
  // ERROR_INVALID_HANDLE instead of naming some newer object. Multiples of
  // four from 4 on, as Windows hands them out, so they never collide with
  // 0, INVALID_HANDLE_VALUE (-1) or the current-thread pseudo handle (-2).
  std::mutex lock;
  uintptr_t next = 4;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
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

HANDLE InsertHandleLocked(std::shared_ptr<Object> object) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  const uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupLocked(HANDLE h) {
  if (h == kCurrentThreadPseudoHandle) return CurrentThread().shared_from_this();
  if (h == kCurrentProcessPseudoHandle) {
    static const std::shared_ptr<Object> process = std::make_shared<ProcessObject>();
    return process;
  }
  HandleTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<Object> RemoveHandleLocked(HANDLE h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.objects.end()) return nullptr;
  std::shared_ptr<Object> o = std::move(it->second);
  t.objects.erase(it);
  return o;
}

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

size_t OpenHandleCount() {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  return t.objects.size();
}

size_t WaiterCount(HANDLE h) {
  std::shared_ptr<Object> o = LookupLocked(h);
  if (!o) return 0;
  std::lock_guard<std::mutex> g(o->lock);
  return size_t(std::count_if(o->waiters.begin(), o->waiters.end(),
                              [](const std::shared_ptr<WaitBlock>& b) { return !b->claimed.load(); }));
}

}  // namespace winsim
