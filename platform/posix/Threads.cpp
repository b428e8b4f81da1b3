// Threads: the calling thread's object, CreateThread, priorities, and what
// tests observe of them (live count, priority history).
//
// Every thread that calls in gets an object, so that mutex ownership,
// priorities and thread ids work the same for threads the libraries start
// with CreateThread and for the client's own (std::thread, the main thread).
#include "platform/posix/Kernel.h"
#include "platform/posix/WinSim.h"
#include "platform/devices/DeviceCalls.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// ---- the host's scheduler ----
// Windows runs a thread by its priority; the host by the thread's own nice
// value and slice, which the stand-in sets from the priority. Normal sits at the
// process's nice value, each step of the Windows scale five nice values
// apart (about three times the processor share), time-critical fifteen
// below normal, idle at the least favourable value. Only nice values of the
// ordinary class are used: a thread that spins can slow the machine but
// never starve it.
//
// An unprivileged process may raise a nice value but never lower it again,
// while a Windows thread may return to normal at any time: where the host
// would not let a thread back to normal, no thread leaves it, and the
// priorities are only kept, as Windows reports them.

// The level of a thread that stands for hardware (RunAsHardware): above
// every priority.
constexpr int kHardwareLevel = THREAD_PRIORITY_TIME_CRITICAL + 1;
constexpr int kLeastFavourableNice = 19;
constexpr int kMostFavourableNice = -20;
// A thread's nice value before the stand-in has set it.
constexpr int kNiceNotSet = kMostFavourableNice - 1;

struct HostScheduler {
  int normal = 0;
  // The lowest nice value the host lets the process set.
  int mostFavourable = kLeastFavourableNice;
  bool followsPriorities() const { return mostFavourable <= normal; }
};

// Calls that change the host's level keep errno as the caller left it: the
// calls they stand in for do not touch it.
struct KeepErrno {
  int saved = errno;
  ~KeepErrno() { errno = saved; }
};

// Decided once, at the first thread that asks: the limit says how far the
// process may lower its nice values, but not whether a privilege lets it go
// past the limit, so the calling thread tries the top and comes back (a
// thread may always raise its own value).
const HostScheduler& Host() {
  static const HostScheduler host = [] {
    KeepErrno keep;
    HostScheduler h;
    h.normal = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) == 0) {
      h.mostFavourable = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40
                             ? kMostFavourableNice
                             : kLeastFavourableNice + 1 - static_cast<int>(limit.rlim_cur);
    }
    const int own = getpriority(PRIO_PROCESS, 0);
    if (h.mostFavourable > kMostFavourableNice && setpriority(PRIO_PROCESS, 0, kMostFavourableNice) == 0) {
      h.mostFavourable = kMostFavourableNice;
      setpriority(PRIO_PROCESS, 0, own);
    }
    return h;
  }();
  return host;
}

int HostNiceFor(int level) {
  const HostScheduler& host = Host();
  if (!host.followsPriorities()) return host.normal;
  if (level == kHardwareLevel) return host.mostFavourable;
  if (level == THREAD_PRIORITY_IDLE) return kLeastFavourableNice;
  const int steps = level == THREAD_PRIORITY_TIME_CRITICAL ? 3 : level;
  return std::clamp(host.normal - 5 * steps, host.mostFavourable, kLeastFavourableNice);
}

// The host's attributes of a thread, as sched_setattr takes them. Only the
// nice value and, for a thread above normal, a short slice are set; the
// policy stays the one the process runs under.
struct HostAttributes {
  uint32_t size = sizeof(HostAttributes);
  uint32_t policy = 0;
  uint64_t flags = 0x08;  // SCHED_FLAG_KEEP_POLICY
  int32_t nice = 0;
  uint32_t priority = 0;
  uint64_t runtime = 0;  // the slice of an ordinary thread; 0: the host's default
  uint64_t deadline = 0;
  uint64_t period = 0;
};
static_assert(sizeof(HostAttributes) == 48, "the first published layout of the call's record");

// A thread above normal asks for a short slice as well as a lower nice
// value. The nice value alone gives it a larger share, but the host lets a
// thread that has just been given the processor keep it to the end of its
// slice, some milliseconds on a busy machine; a waking thread with a shorter
// slice takes the processor at once, as a higher priority does on Windows.
// A host without slices of a thread's own (before Linux 6.12) ignores the
// request; one without the call gets the nice value alone.
constexpr uint64_t kShortSliceNs = 100'000;

bool SetHostLevel(int tid, int nice, bool shortSlice) {
  HostAttributes attributes;
  attributes.nice = nice;
  attributes.runtime = shortSlice ? kShortSliceNs : 0;
  if (syscall(SYS_sched_setattr, tid, &attributes, 0) == 0) return true;
  return errno == ENOSYS && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

// Brings the host's level of a running thread to what its hostLevel asks,
// with a system call only when the nice value or slice changes. Called without
// Lock(): a thread that lowers its own level may lose the processor at once.
// A change the host refuses leaves the thread where it was, silently.
void FollowOnHost(ThreadObject& t) {
  if (t.hostTid.load() == 0) return;
  KeepErrno keep;
  std::lock_guard<std::mutex> g(t.hostMutex);
  const int tid = t.hostTid.load();
  const int level = t.hostLevel.load();
  const int nice = HostNiceFor(level);
  const bool shortSlice = level > THREAD_PRIORITY_NORMAL;
  if (tid == 0 || (nice == t.hostNice && shortSlice == t.hostShortSlice)) return;
  if (SetHostLevel(tid, nice, shortSlice)) {
    t.hostNice = nice;
    t.hostShortSlice = shortSlice;
  }
}

// Run by the thread itself as it starts to use the stand-in. It runs at
// the nice value and slice of the thread that created it; on Windows a new
// thread starts at normal, whatever its creator's priority, so it is
// brought to its own level, with a call whatever that level is.
void JoinHost(ThreadObject& t) {
  if (!Host().followsPriorities()) return;
  {
    std::lock_guard<std::mutex> g(t.hostMutex);
    t.hostNice = kNiceNotSet;
    t.hostTid = static_cast<int>(gettid());
  }
  FollowOnHost(t);
}

// Run by the thread itself as it ends: its kernel id may go to another
// thread or process from now on.
void LeaveHost(ThreadObject& t) {
  std::lock_guard<std::mutex> g(t.hostMutex);
  t.hostTid = 0;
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
  if (self) {
    LeaveHost(*self);
    EndThread(*self, exitCode);
  }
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
  JoinHost(self);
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
    JoinHost(*tCurrent);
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
  t->hostLevel = nPriority;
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
  g.unlock();
  FollowOnHost(*t);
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

namespace winsim::devices {

void RunAsHardware() {
  ThreadObject& self = CurrentThread();
  self.hostLevel = kHardwareLevel;
  FollowOnHost(self);
}

}  // namespace winsim::devices

void WinSimLoaderNotification(BOOL entering) { tLoaderNotifications += entering ? 1 : -1; }
