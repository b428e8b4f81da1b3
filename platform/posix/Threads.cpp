// Threads: the calling thread's object, CreateThread, priorities, and what
// tests observe of them (live count, priority history).
//
// Every thread that calls in gets an object, so that mutex ownership,
// priorities and thread ids work the same for threads the libraries start
// with CreateThread and for the client's own (std::thread, the main thread).
#include "Kernel.h"
#include "WinSim.h"

#include <dlfcn.h>
#include <pthread.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

namespace winsim::kernel {
namespace {

DWORD NewThreadId() {
  // Ids are never reused, so they stay unique among live threads; multiples
  // of four like the ones Windows hands out.
  static std::atomic<DWORD> next{4};
  return next.fetch_add(4, std::memory_order_relaxed);
}

// What tests observe of threads, under Lock(). Never destroyed: threads may
// still end while the process exits.
constexpr size_t kPriorityHistoryLimit = 1 << 16;

struct ThreadRecords {
  size_t liveCreated = 0;
  // The threads CreateThread started, for OpenThread; an entry lasts as
  // long as its object.
  std::unordered_map<DWORD, std::weak_ptr<ThreadObject>> created;
  std::unordered_map<DWORD, std::vector<int>> priorityHistory;
  // The sync point on priority changes: armed, caught, released.
  struct PriorityHold {
    DWORD threadId = 0;
    int priority = 0;
    size_t remaining = 0;  // matching calls until the one that is held; 0: none armed
    bool holding = false;
    std::condition_variable changed;
  } hold;
};

ThreadRecords& Records() {
  static auto* records = new ThreadRecords;
  return *records;
}

// Ends the thread when its thread storage is torn down, which happens for
// every thread, however it was started, after its last user code ran.
struct ExitHook {
  std::shared_ptr<ThreadObject> self;
  DWORD exitCode = 0;
  ~ExitHook();
};

thread_local ThreadObject* tCurrent = nullptr;
thread_local ExitHook tHook;
// Set once tHook is gone: code running later in the thread's teardown (other
// thread-storage destructors) must not touch it again.
thread_local bool tHookGone = false;

// Objects of threads that call in after their ExitHook ran. They stay
// reachable until the process ends; this only happens during teardown. Own
// lock, since CurrentThread() may run with Lock() held.
void KeepLateThread(std::shared_ptr<ThreadObject> t) {
  static auto* lock = new std::mutex;
  static auto* late = new std::vector<std::shared_ptr<ThreadObject>>;
  std::lock_guard<std::mutex> g(*lock);
  late->push_back(std::move(t));
}

void EndThread(ThreadObject& t, DWORD exitCode) {
  {
    // Before the signal below, so that whoever saw the thread end also sees
    // it gone from the count and its exit code.
    Guard g(Lock());
    t.exitCode = exitCode;
    if (t.created) --Records().liveCreated;
  }
  // Outside Lock(): a waiter it releases runs at once, and may fork.
  EndThreadObject(t);
}

ExitHook::~ExitHook() {
  if (self) EndThread(*self, exitCode);
  tCurrent = nullptr;
  tHookGone = true;
}

struct StartBlock {
  std::shared_ptr<ThreadObject> thread;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

// Where FreeLibraryAndExitThread leaves a CreateThread thread's routine: its
// ThreadMain, which lives in this library, not in the module being freed.
struct ExitJump {
  std::jmp_buf where;
  HMODULE module = nullptr;
  DWORD code = 0;
};
thread_local ExitJump* tExitJump = nullptr;

// Depth of the entry notifications the thread is running.
thread_local int tLoaderNotifications = 0;

void* ThreadMain(void* arg) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  ThreadObject& self = *start->thread;
  AdoptCurrentThread(std::move(start->thread));
  {
    Guard g(Lock());
    self.resumed.wait(g, [&] { return self.suspendCount == 0; });
  }
  ExitJump exit;
  if (setjmp(exit.where) == 0) {
    tExitJump = &exit;
    SetExitCode(start->routine(start->parameter));
  } else {
    // Out of the routine's frames; its module may go now.
    SetExitCode(exit.code);
    if (exit.module != nullptr) dlclose(exit.module);
  }
  tExitJump = nullptr;
  return nullptr;
}

// The thread object behind a handle, or the calling thread's for the pseudo
// handle; null for anything else.
std::shared_ptr<ThreadObject> LookupThreadLocked(HANDLE h) { return LookupLocked<ThreadObject>(h, Kind::Thread); }

bool ValidPriority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

}  // namespace

ThreadObject& CurrentThread() {
  if (tCurrent) return *tCurrent;
  auto t = std::make_shared<ThreadObject>(NewThreadId());
  tCurrent = t.get();
  if (tHookGone) {
    KeepLateThread(std::move(t));
  } else {
    tHook.self = std::move(t);
  }
  return *tCurrent;
}

void AdoptCurrentThread(std::shared_ptr<ThreadObject> self) {
  tCurrent = self.get();
  tHook.self = std::move(self);
}

void SetExitCode(DWORD code) { tHook.exitCode = code; }

bool InLoaderNotification() { return tLoaderNotifications > 0; }

void ExitCurrentThread(HMODULE module, DWORD code) {
  if (ExitJump* exit = tExitJump) {
    exit->module = module;
    exit->code = code;
    std::longjmp(exit->where, 1);
  }
  // A thread the stand-in did not start has no frame of ours to leave to.
  if (module != nullptr) dlclose(module);
  SetExitCode(code);
  pthread_exit(nullptr);
}

}  // namespace winsim::kernel

using namespace winsim::kernel;

// The thread runs detached: its handle, not a join, tells when it ended.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (lpStartAddress == nullptr) return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  auto t = std::make_shared<ThreadObject>(NewThreadId());
  t->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
  t->created = true;
  HANDLE h;
  {
    Guard g(Lock());
    h = InsertHandleLocked(t);
    ++Records().liveCreated;
    auto& created = Records().created;
    // Swept as it grows, so that it holds about as many entries as there
    // are thread objects.
    if (created.size() >= 64 && (created.size() & (created.size() - 1)) == 0)
      std::erase_if(created, [](const auto& entry) { return entry.second.expired(); });
    created[t->id] = t;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Before the thread exists: its routine may read the id through the place
  // its creator gave (a member of the object it runs for), as a thread that
  // Windows creates can.
  if (lpThreadId) *lpThreadId = t->id;
  auto* start = new StartBlock{t, lpStartAddress, lpParameter};
  pthread_t pt;
  const int rc = pthread_create(&pt, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    Guard g(Lock());
    RemoveHandleLocked(h);
    --Records().liveCreated;
    return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
  }
  return h;
}

DWORD ResumeThread(HANDLE hThread) {
  Guard g(Lock());
  auto t = LookupThreadLocked(hThread);
  if (!t) return Fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
  const DWORD previous = t->suspendCount;
  if (previous > 0 && --t->suspendCount == 0) t->resumed.notify_all();
  return previous;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  Guard g(Lock());
  auto t = LookupThreadLocked(hThread);
  if (!t) return Fail(ERROR_INVALID_HANDLE);
  if (lpExitCode == nullptr) return Fail(ERROR_NOACCESS);
  *lpExitCode = t->exitCode;
  return TRUE;
}

HANDLE OpenThread(DWORD, BOOL, DWORD dwThreadId) {
  Guard g(Lock());
  const auto& created = Records().created;
  const auto it = created.find(dwThreadId);
  std::shared_ptr<ThreadObject> t = it == created.end() ? nullptr : it->second.lock();
  if (!t) return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  return InsertHandleLocked(std::move(t));
}

DWORD GetCurrentThreadId(void) { return CurrentThread().id; }

HANDLE GetCurrentThread(void) { return kCurrentThreadPseudoHandle; }

int GetThreadPriority(HANDLE hThread) {
  Guard g(Lock());
  auto t = LookupThreadLocked(hThread);
  if (!t) return Fail(ERROR_INVALID_HANDLE, int{THREAD_PRIORITY_ERROR_RETURN});
  return t->priority;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  Guard g(Lock());
  auto t = LookupThreadLocked(hThread);
  if (!t) return Fail(ERROR_INVALID_HANDLE);
  if (!ValidPriority(nPriority)) return Fail(ERROR_INVALID_PARAMETER);
  t->priority = nPriority;
  ThreadRecords& records = Records();
  std::vector<int>& history = records.priorityHistory[t->id];
  // Bounded, so a long run stays flat in memory: past the limit the oldest
  // half goes.
  if (history.size() == kPriorityHistoryLimit)
    history.erase(history.begin(), history.begin() + kPriorityHistoryLimit / 2);
  history.push_back(nPriority);
  ThreadRecords::PriorityHold& hold = records.hold;
  if (hold.remaining > 0 && hold.threadId == t->id && hold.priority == nPriority && --hold.remaining == 0) {
    hold.holding = true;
    hold.changed.notify_all();
    hold.changed.wait(g, [&] { return !hold.holding; });
  }
  return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

namespace winsim {

size_t LiveThreadCount() {
  Guard g(Lock());
  return Records().liveCreated;
}

std::vector<int> PriorityHistory(DWORD threadId) {
  Guard g(Lock());
  const auto& history = Records().priorityHistory;
  const auto it = history.find(threadId);
  return it == history.end() ? std::vector<int>{} : it->second;
}

void ClearPriorityHistory() {
  Guard g(Lock());
  Records().priorityHistory.clear();
}

void HoldAtPriorityChange(DWORD threadId, int priority, size_t nth) {
  Guard g(Lock());
  ThreadRecords::PriorityHold& hold = Records().hold;
  hold.threadId = threadId;
  hold.priority = priority;
  hold.remaining = nth;
  hold.holding = false;
}

void AwaitPriorityHold() {
  Guard g(Lock());
  ThreadRecords::PriorityHold& hold = Records().hold;
  hold.changed.wait(g, [&] { return hold.holding; });
}

void ReleasePriorityHold() {
  Guard g(Lock());
  ThreadRecords::PriorityHold& hold = Records().hold;
  hold.remaining = 0;
  hold.holding = false;
  hold.changed.notify_all();
}

}  // namespace winsim

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (phModule == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phModule = nullptr;
  if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) return Fail(ERROR_NOT_SUPPORTED);
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(lpModuleName), &info) == 0 || info.dli_fname == nullptr)
    return Fail(ERROR_MOD_NOT_FOUND);
  // The object is loaded (the address is in it): this only counts a reference.
  HMODULE module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) return Fail(ERROR_MOD_NOT_FOUND);
  if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0) dlclose(module);
  *phModule = module;
  return TRUE;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (hLibModule == nullptr || dlclose(hLibModule) != 0) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

void FreeLibraryAndExitThread(HMODULE hLibModule, DWORD dwExitCode) { ExitCurrentThread(hLibModule, dwExitCode); }

void WinSimLoaderNotification(BOOL entering) { tLoaderNotifications += entering ? 1 : -1; }
