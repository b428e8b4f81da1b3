// The Linux stand-in's own interface for tests, beside the Win32 calls and
// the device seam (devices/Devices.h): hooks that only the stand-in can
// offer, since they look inside its kernel objects or change what the
// system reports.
#pragma once

#include "platform/devices/Devices.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winsim {

// The threads now blocked in a wait on this object (0 for a handle that is
// not open): lets a test know its waiters are in place before it signals.
size_t WaiterCount(HANDLE h);
// The waits now blocked: queued on their objects and not yet satisfied (a
// satisfied wait leaves the count at once, before its thread runs again).
// For a test that cannot name the object another thread waits on.
size_t BlockedWaitCount();
// The wake-ups the calling thread holds back now (devices::WakesHeld).
size_t HeldWakeCount();
size_t LocalAllocCount();
// Successful LocalAlloc calls since the process began.
size_t LocalAllocCalls();
// The byte that fills a new LocalAlloc block made without LMEM_ZEROINIT, so
// that a library reading memory it never wrote sees a pattern rather than the
// zeros a fresh heap often happens to give.
constexpr uint8_t kLocalAllocFill = 0xCD;
// The next `count` LocalAlloc calls fail.
void FailLocalAlloc(size_t count);
// The next `count` CreateMutexW / CreateMutexA calls fail as when the system
// has no room for another object: handle 0, last error
// ERROR_NOT_ENOUGH_MEMORY. No other Create call is affected.
void FailCreateMutex(size_t count);

// Events made by CreateEventW / CreateEventA since the process started:
// lets a test count the kernel objects a code path creates per call.
size_t EventsCreated();

// Threads started by CreateThread that have not ended yet (a suspended one
// counts; the threads a client starts otherwise do not). A thread has ended
// once a wait on its handle is satisfied, so a test that waited for it sees
// it gone from the count.
size_t LiveThreadCount();
// Every priority that a successful SetThreadPriority gave this thread, in
// order, repeats included (the latest 32,768 to 65,536 of them: the oldest
// half goes when 65,536 are kept); refused calls leave no trace. Kept after the
// thread ends, so a test can check a worker's priorities once it is gone;
// empty for an id that never had its priority set.
std::vector<int> PriorityHistory(DWORD threadId);
// Forgets the priority history of every thread.
void ClearPriorityHistory();

// A sync point: the thread `threadId` is held inside its `nth` successful
// SetThreadPriority(priority) call from now on, after the change has taken
// effect, until ReleasePriorityHold. The lock routines change a thread's
// priority before they take a lock and after they release it, so this holds
// a thread between two locked steps. One sync point at a time; arming a new
// one replaces the last.
void HoldAtPriorityChange(DWORD threadId, int priority, size_t nth);
// Blocks until the armed sync point holds its thread.
void AwaitPriorityHold();
// Lets the held thread go on and disarms the sync point.
void ReleasePriorityHold();

// What GetVersionExW reports.
void SetVersion(DWORD platformId, DWORD major, DWORD minor);

// ---- the process token (devices/Shutdown.h has its log and the shutdown
// recorder) ----
// The token holds the privilege, enabled or not; nullopt: it does not hold
// it. An unknown name changes nothing.
void SetTokenPrivilege(const char* name, std::optional<bool> enabled);
// Back to the privileges a new process has (posix/Privileges.h).
void ResetToken();

// ---- registry (HKEY_LOCAL_MACHINE) ----
enum class RegistryView { Bits64, Bits32 };
// Paths are below HKEY_LOCAL_MACHINE ("Software\\Maker"), names and paths
// without case. Setting a value makes its key and the keys above it.
void SetRegistryValue(RegistryView view, const std::u16string& keyPath, const std::u16string& name, DWORD type,
                      const std::vector<uint8_t>& data);
// A text value as a program stores it: the UTF-16 units and a terminator.
void SetRegistryText(RegistryView view, const std::u16string& keyPath, const std::u16string& name,
                     const std::u16string& text, DWORD type = REG_SZ);
// Removes the key with its values and subkeys; handles open on it then
// answer ERROR_KEY_DELETED.
void DeleteRegistryKey(RegistryView view, const std::u16string& keyPath);
// Empties both views (keys stay open, as deleted keys) and the open log.
void ClearRegistry();

// One RegOpenKeyExW call: the path it named (below HKEY_LOCAL_MACHINE), the
// rights asked, the view it resolved to and its result.
struct RegistryOpen {
  std::u16string path;
  REGSAM rights = 0;
  RegistryView view = RegistryView::Bits64;
  LSTATUS result = 0;
};
std::vector<RegistryOpen> RegistryOpens();
void ClearRegistryOpens();
// Keys opened and not yet closed.
size_t OpenRegistryKeys();

}  // namespace winsim
