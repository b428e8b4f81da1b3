// CreateThread, thread ids and per-thread priorities.
#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <linux/capability.h>
#  include <sys/resource.h>
#  include <sys/syscall.h>
#  include <unistd.h>

#  include "platform/devices/DeviceCalls.h"
#endif

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>
#include "tests/support/TestThread.h"

namespace {

struct Probe {
  std::atomic<bool> ran{false};
  DWORD idSeen = 0;
  int prioritySeen = 0;
  HANDLE holdUntil = nullptr;  // when set, the thread stays alive until it is signalled
};

DWORD WINAPI Routine(LPVOID arg) {
  auto* p = static_cast<Probe*>(arg);
  p->idSeen = GetCurrentThreadId();
  p->prioritySeen = GetThreadPriority(GetCurrentThread());
  p->ran = true;
  if (p->holdUntil) WaitForSingleObject(p->holdUntil, 10000);
  return 42;
}

TEST(CreateThread, SuspendedThreadRunsOnlyAfterResume) {
  const size_t baseline = winsim::OpenHandleCount();
  Probe probe;
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, Routine, &probe, CREATE_SUSPENDED, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(winsim::OpenHandleCount(), baseline + 1);

  // Enough time for a thread that ignored CREATE_SUSPENDED to run and end.
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(probe.ran);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // Set while suspended: the thread starts at this priority.
  ASSERT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_TIME_CRITICAL));

  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(probe.ran);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(probe.idSeen, tid);
  EXPECT_NE(tid, GetCurrentThreadId());
  EXPECT_EQ(probe.prioritySeen, THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(ResumeThread(t), 0u);

  EXPECT_TRUE(CloseHandle(t));
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);
}

// A routine may read its own id where its creator asked CreateThread to put
// it (a member of the object the thread runs for). The id must be there
// before the thread starts; a late store is also a data race that
// ThreadSanitizer reports.
struct Owner {
  DWORD threadId = 0;
};

DWORD WINAPI ReadOwnId(LPVOID arg) { return static_cast<Owner*>(arg)->threadId == GetCurrentThreadId() ? 0 : 1; }

TEST(ThreadIds, StoredForTheCreatorBeforeTheThreadRuns) {
  for (int i = 0; i < 50; ++i) {
    Owner owner;
    HANDLE t = CreateThread(nullptr, 0, ReadOwnId, &owner, 0, &owner.threadId);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u) << "thread " << i << " did not find its id";
    CloseHandle(t);
  }
}

TEST(ThreadIds, UniqueAmongLiveThreadsAndStable) {
  REQUIRES_WAITER_COUNT();
  const DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  // Threads alive together, some from CreateThread, some not; all held
  // until every id is collected.
  constexpr int kEach = 4;
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::set<DWORD> ids{mine};
  std::vector<Probe> probes(kEach);
  std::vector<HANDLE> created;
  std::vector<testsupport::Thread> plain;
  std::vector<DWORD> plainIds(kEach);
  for (int i = 0; i < kEach; ++i) {
    probes[i].holdUntil = release;
    created.push_back(CreateThread(nullptr, 0, Routine, &probes[i], 0, nullptr));
    plain.emplace_back([&, i] {
      plainIds[i] = GetCurrentThreadId();
      WaitForSingleObject(release, 10000);
      EXPECT_EQ(GetCurrentThreadId(), plainIds[i]);
    });
  }
  ASSERT_TRUE(platform_test::AwaitWaiters(release, 2 * kEach));
  for (const Probe& p : probes) ids.insert(p.idSeen);
  for (DWORD id : plainIds) ids.insert(id);
  EXPECT_EQ(ids.size(), 1u + 2 * kEach);
  EXPECT_FALSE(ids.contains(0u));
  SetEvent(release);
  for (testsupport::Thread& t : plain) t.join();
  for (HANDLE h : created) EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  for (HANDLE h : created) CloseHandle(h);
  CloseHandle(release);
}

TEST(Priorities, KeptPerThreadAndLimitedToTheWin32Levels) {
  for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL}) {
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), p)) << p;
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), p);
  }
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  for (int p : {-16, -14, -3, 3, 14, 16}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), p)) << p;
    EXPECT_EQ(GetLastError(), 87u);
  }
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST) << "a refused value was kept";

  int otherThreads = -99;
  testsupport::Thread([&] { otherThreads = GetThreadPriority(GetCurrentThread()); }).join();
  EXPECT_EQ(otherThreads, THREAD_PRIORITY_NORMAL) << "priority leaked from another thread";

  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_EQ(GetThreadPriority(ev), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_FALSE(SetThreadPriority(ev, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetLastError(), 6u);
  CloseHandle(ev);
}

TEST(CreateThread, ThreadHandleStaysValidAfterTheThreadEnded) {
  Probe probe;
  HANDLE t = CreateThread(nullptr, 0, Routine, &probe, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "a thread's end is a lasting state";
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
  CloseHandle(t);
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(t, &code));
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_EQ(ResumeThread(t), static_cast<DWORD>(-1));
}

// A thread opened by its id, as a test finds a library's thread: the handle
// sees its end and exit code, also after the creator's handle is closed.
TEST(OpenThread, GivesAHandleOfItsOwnByTheThreadsId) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Probe probe;
  probe.holdUntil = release;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, Routine, &probe, 0, &id);
  ASSERT_NE(t, nullptr);
  HANDLE opened = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
  ASSERT_NE(opened, nullptr);
  EXPECT_NE(opened, t);
  CloseHandle(t);
  EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(release);
  ASSERT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(opened, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(opened);
  CloseHandle(release);
  // Ids are multiples of four: 2 names no thread.
  SetLastError(0);
  EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, 2), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
}

#if !defined(_WIN32)
// The stand-in's own view of threads: how many CreateThread threads still
// run, and each thread's priority changes.

TEST(LiveThreads, CountsCreatedThreadsUntilTheyEnd) {
  const size_t baseline = winsim::LiveThreadCount();
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Probe running, suspended;
  running.holdUntil = suspended.holdUntil = release;
  HANDLE a = CreateThread(nullptr, 0, Routine, &running, 0, nullptr);
  HANDLE b = CreateThread(nullptr, 0, Routine, &suspended, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(winsim::LiveThreadCount(), baseline + 2) << "a suspended thread has not ended";
  // A thread the client started itself is not counted.
  testsupport::Thread plain([&] { WaitForSingleObject(release, 10000); });
  ASSERT_TRUE(platform_test::AwaitWaiters(release, 2));
  EXPECT_EQ(winsim::LiveThreadCount(), baseline + 2);

  SetEvent(release);
  ASSERT_EQ(WaitForSingleObject(a, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(winsim::LiveThreadCount(), baseline + 1) << "an ended thread still counted";
  // Its handle, open or closed, does not keep it counted; the suspended one
  // counts until it has run and ended.
  CloseHandle(a);
  EXPECT_EQ(winsim::LiveThreadCount(), baseline + 1);
  ResumeThread(b);
  ASSERT_EQ(WaitForSingleObject(b, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(winsim::LiveThreadCount(), baseline);
  plain.join();
  EXPECT_EQ(winsim::LiveThreadCount(), baseline);
  CloseHandle(b);
  CloseHandle(release);
}

struct PrioritySteps {
  std::vector<int> steps;  // set in order; THREAD_PRIORITY_ERROR_RETURN is refused
  HANDLE go = nullptr;     // set: waits for it before the steps
};

DWORD WINAPI SetPriorities(LPVOID arg) {
  auto* p = static_cast<PrioritySteps*>(arg);
  if (p->go) WaitForSingleObject(p->go, 10000);
  for (int step : p->steps) SetThreadPriority(GetCurrentThread(), step);
  return 0;
}

TEST(PriorityHistory, KeepsEverySuccessfulChangePerThreadUntilCleared) {
  winsim::ClearPriorityHistory();
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PrioritySteps worker{{THREAD_PRIORITY_TIME_CRITICAL, 3, THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_NORMAL,
                        THREAD_PRIORITY_ERROR_RETURN, THREAD_PRIORITY_LOWEST},
                       go};
  PrioritySteps other{{THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_IDLE}};
  DWORD workerId = 0, otherId = 0;
  HANDLE w = CreateThread(nullptr, 0, SetPriorities, &worker, 0, &workerId);
  HANDLE o = CreateThread(nullptr, 0, SetPriorities, &other, 0, &otherId);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(o, nullptr);
  // Set from outside through the handle: recorded under the thread's id,
  // before the thread's own changes.
  ASSERT_TRUE(SetThreadPriority(w, THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_FALSE(SetThreadPriority(w, 7));
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
  SetEvent(go);
  for (HANDLE h : {w, o}) ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(w);
  CloseHandle(o);
  DWORD plainId = 0;
  testsupport::Thread([&] {
    plainId = GetCurrentThreadId();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  }).join();

  // Kept after the threads ended and their handles closed.
  EXPECT_EQ(winsim::PriorityHistory(workerId),
            std::vector<int>({THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_NORMAL,
                              THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_LOWEST}));
  EXPECT_EQ(winsim::PriorityHistory(otherId), std::vector<int>({THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_IDLE}));
  EXPECT_EQ(winsim::PriorityHistory(plainId), std::vector<int>({THREAD_PRIORITY_HIGHEST}));
  EXPECT_EQ(winsim::PriorityHistory(GetCurrentThreadId()), std::vector<int>({THREAD_PRIORITY_BELOW_NORMAL}));
  EXPECT_TRUE(winsim::PriorityHistory(0).empty());

  winsim::ClearPriorityHistory();
  for (DWORD id : {workerId, otherId, plainId, GetCurrentThreadId()}) {
    EXPECT_TRUE(winsim::PriorityHistory(id).empty()) << id;
  }
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(winsim::PriorityHistory(GetCurrentThreadId()), std::vector<int>({THREAD_PRIORITY_NORMAL}));
  CloseHandle(go);
}

DWORD WINAPI WaitForEvent(LPVOID event) { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }

// Inside a library's entry notification, a wait for a thread that has not
// ended would never return on Windows; the stand-in stops the process with
// the reason instead of hanging. A thread that has ended may be waited for.
TEST(LoaderModel, WaitForALiveThreadInsideAnEntryNotificationStopsTheProcess) {
  // Every thread is started in the forked child. A thread of the parent's can
  // still be leaving the system when its handle is signalled, and user-mode
  // emulation then hands the child's first new thread that thread's processor
  // slot, and stops on it.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        HANDLE ended = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
        if (WaitForSingleObject(ended, 10000) != WAIT_OBJECT_0) std::_Exit(1);
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE live = CreateThread(nullptr, 0, WaitForEvent, stop, 0, nullptr);
        WinSimLoaderNotification(TRUE);
        if (WaitForSingleObject(ended, INFINITE) != WAIT_OBJECT_0) std::_Exit(2);
        WaitForSingleObject(live, 10);
        std::_Exit(3);
      },
      "entry notification waits for thread");
}

// The sync point holds a thread inside its n-th change to a priority, after
// the change, until released.
TEST(PrioritySyncPoint, HoldsTheNthChangeUntilReleased) {
  std::atomic<DWORD> id{0};
  std::atomic<int> steps{0};
  std::atomic<bool> go{false};
  testsupport::Thread t([&] {
    id = GetCurrentThreadId();
    while (!go) std::this_thread::yield();
    for (int p : {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_NORMAL}) {
      SetThreadPriority(GetCurrentThread(), p);
      ++steps;
    }
  });
  while (id == 0) std::this_thread::yield();
  winsim::HoldAtPriorityChange(id, THREAD_PRIORITY_HIGHEST, 2);
  go = true;
  winsim::AwaitPriorityHold();
  EXPECT_EQ(steps.load(), 2);  // held inside its third change, the second to highest
  EXPECT_EQ(winsim::PriorityHistory(id).back(), THREAD_PRIORITY_HIGHEST);
  winsim::ReleasePriorityHold();
  t.join();
  EXPECT_EQ(steps.load(), 4);
}

// ---- the host's scheduler follows the priorities ----

int OwnNice() { return getpriority(PRIO_PROCESS, 0); }

// Whether the host lets this process set every nice value, as it must for
// every level to take effect; the thread tries the top and comes back.
bool HostAllowsEveryLevel() {
  const int own = OwnNice();
  if (setpriority(PRIO_PROCESS, 0, -20) != 0) return false;
  setpriority(PRIO_PROCESS, 0, own);
  return true;
}

// The nice value a new thread finds itself at as it starts.
DWORD WINAPI ReportOwnNice(LPVOID seen) {
  GetCurrentThreadId();
  *static_cast<int*>(seen) = OwnNice();
  return 0;
}

// Starts a thread through CreateThread, with `priority` set while it is
// suspended (or none), and returns the nice value it started at.
int NiceOfNewThread(std::optional<int> priority) {
  int seen = 99;
  HANDLE t = CreateThread(nullptr, 0, ReportOwnNice, &seen, CREATE_SUSPENDED, nullptr);
  if (priority) {
    EXPECT_TRUE(SetThreadPriority(t, *priority));
  }
  ResumeThread(t);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  CloseHandle(t);
  return seen;
}

// What `read` finds on a new thread of the test's own once `body` ran there.
template <typename T>
T SeenOnOtherThread(void (*body)(), T (*read)()) {
  T seen{};
  std::thread([&] {
    body();
    seen = read();
  }).join();
  return seen;
}

int NiceOfOtherThread(void (*body)()) { return SeenOnOtherThread(body, OwnNice); }

TEST(HostPriorities, FollowSetThreadPriorityWhereTheHostAllows) {
  if (!HostAllowsEveryLevel())
    GTEST_SKIP() << "the host lets this process raise no thread to every level (neither CAP_SYS_NICE nor a "
                    "RLIMIT_NICE of 40)";
  const int normal = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  const int levels[] = {THREAD_PRIORITY_IDLE,   THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_BELOW_NORMAL,
                        THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                        THREAD_PRIORITY_TIME_CRITICAL};
  std::map<int, int> niceOf;
  for (int level : levels) {
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), level));
    niceOf[level] = OwnNice();
  }
  EXPECT_EQ(niceOf[THREAD_PRIORITY_NORMAL], normal);
  // Higher priorities, lower nice values: distinct wherever the host's range
  // leaves room.
  for (size_t i = 1; i < std::size(levels); ++i) {
    const int lower = niceOf[levels[i - 1]], higher = niceOf[levels[i]];
    EXPECT_LE(higher, lower) << levels[i];
    if (lower > -20 && higher < 19) {
      EXPECT_LT(higher, lower) << levels[i];
    }
  }
  EXPECT_LT(niceOf[THREAD_PRIORITY_TIME_CRITICAL], normal);

  // New threads start at normal, however they were started, even by a
  // time-critical thread, which the host would have them inherit.
  ASSERT_EQ(OwnNice(), niceOf[THREAD_PRIORITY_TIME_CRITICAL]);
  EXPECT_EQ(NiceOfNewThread(std::nullopt), normal);
  EXPECT_EQ(NiceOfOtherThread([] { GetCurrentThreadId(); }), normal);
  // A priority set before the thread ran is its level from the start.
  EXPECT_EQ(NiceOfNewThread(THREAD_PRIORITY_HIGHEST), niceOf[THREAD_PRIORITY_HIGHEST]);
  // Hardware runs above every thread of the libraries.
  EXPECT_EQ(NiceOfOtherThread(winsim::devices::RunAsHardware), -20);

  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(OwnNice(), normal);
}

// The host's attributes of a thread, as sched_getattr and sched_setattr
// take them.
struct HostAttributes {
  uint32_t size = sizeof(HostAttributes);
  uint32_t policy = 0;
  uint64_t flags = 0;
  int32_t nice = 0;
  uint32_t priority = 0;
  uint64_t runtime = 0;
  uint64_t deadline = 0;
  uint64_t period = 0;
};

// The calling thread's slice as the host reports it, in nanoseconds.
uint64_t OwnSlice() {
  HostAttributes attributes;
  if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return 0;
  return attributes.runtime;
}

uint64_t SliceOfOtherThread(void (*body)()) { return SeenOnOtherThread(body, OwnSlice); }

// Whether the host keeps a slice a thread asks for (Linux 6.12 on), tried
// on a thread of the test's own, past the stand-in.
bool HostHasThreadSlices() {
  bool kept = false;
  std::thread([&] {
    HostAttributes attributes;
    attributes.flags = 0x08;  // keep the policy
    attributes.nice = OwnNice();
    attributes.runtime = 200'000;
    kept = syscall(SYS_sched_setattr, 0, &attributes, 0) == 0 && OwnSlice() == 200'000;
  }).join();
  return kept;
}

// A waking thread above normal must not wait for the end of a normal
// thread's slice: it asks the host for a short one, and a thread back at
// normal, or new, has the host's default again.
TEST(HostPriorities, ThreadsAboveNormalAskForAShortSlice) {
  if (!HostAllowsEveryLevel()) GTEST_SKIP() << "the host lets this process raise no thread to every level";
  if (!HostHasThreadSlices()) GTEST_SKIP() << "the host gives threads no slices of their own (Linux before 6.12)";
  const uint64_t ordinary = SliceOfOtherThread([] { GetCurrentThreadId(); });
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
  const uint64_t timeCritical = OwnSlice();
  EXPECT_LT(timeCritical, ordinary);
  EXPECT_EQ(SliceOfOtherThread([] { GetCurrentThreadId(); }), ordinary) << "a new thread starts at normal";
  EXPECT_EQ(SliceOfOtherThread(winsim::devices::RunAsHardware), timeCritical);
  for (int level : {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST}) {
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), level));
    EXPECT_EQ(OwnSlice(), timeCritical) << level;
  }
  for (int level : {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_IDLE}) {
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), level));
    EXPECT_EQ(OwnSlice(), ordinary) << level;
  }
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
}

// Takes the calling thread's privilege to lower nice values (the process's
// limit and the thread's CAP_SYS_NICE) for the object's life.
class NicePrivilegeDropped {
 public:
  NicePrivilegeDropped() {
    getrlimit(RLIMIT_NICE, &limit_);
    const rlimit none{0, limit_.rlim_max};
    setrlimit(RLIMIT_NICE, &none);
    syscall(SYS_capget, &header_, caps_);
    __user_cap_data_struct dropped[2] = {caps_[0], caps_[1]};
    dropped[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    syscall(SYS_capset, &header_, dropped);
  }
  ~NicePrivilegeDropped() {
    syscall(SYS_capset, &header_, caps_);
    setrlimit(RLIMIT_NICE, &limit_);
  }
  NicePrivilegeDropped(const NicePrivilegeDropped&) = delete;
  NicePrivilegeDropped& operator=(const NicePrivilegeDropped&) = delete;

 private:
  rlimit limit_{};
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps_[2]{};
};

// A level the host refuses: the call still succeeds, the thread reports the
// priority it was given, as Windows would, and stays where it was on the
// host. Once the host allows it again, the same level takes effect.
TEST(HostPriorities, ARefusedLevelKeepsThePriorityAndTheHostLevel) {
  const bool everyLevel = HostAllowsEveryLevel();
  // The stand-in knows this thread, and what the host allows, before the
  // privilege goes.
  GetCurrentThreadId();
  const int before = OwnNice();
  {
    const NicePrivilegeDropped dropped;
    ASSERT_NE(setpriority(PRIO_PROCESS, 0, before - 1), 0) << "the privilege was not dropped";
    SetLastError(1234);
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(winsim::PriorityHistory(GetCurrentThreadId()).back(), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(OwnNice(), before);
  }
  if (!everyLevel) GTEST_SKIP() << "the host lets this process raise no thread to every level";
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_LT(OwnNice(), before);
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(OwnNice(), before);
}
#endif

}  // namespace
