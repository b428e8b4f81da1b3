// Events, mutexes, semaphores, the waits on them, and the handle table.
#include "tests/platform/PlatformTestSupport.h"
#include "platform/devices/DeviceCalls.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>
#include "tests/support/TestThread.h"

using platform_test::AwaitWaiters;

namespace {

constexpr DWORD kLongWait = 10000;  // only a fault makes a wait last this long

struct Handles {
  std::vector<HANDLE> all;
  HANDLE Add(HANDLE h) {
    EXPECT_NE(h, nullptr);
    all.push_back(h);
    return h;
  }
  ~Handles() {
    for (HANDLE h : all) EXPECT_TRUE(CloseHandle(h));
  }
};

TEST(Events, SetThenResetReleasesEveryThreadWaitingAtThatMoment) {
  REQUIRES_WAITER_COUNT();
  constexpr size_t kThreads = 8;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::array<DWORD, kThreads> results{};
  std::vector<testsupport::Thread> threads;
  for (size_t i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { results[i] = WaitForSingleObject(ev, kLongWait); });
  ASSERT_TRUE(AwaitWaiters(ev, kThreads));

  // A waiter that had to see the flag itself would wake to find it reset.
  ASSERT_TRUE(SetEvent(ev));
  ASSERT_TRUE(ResetEvent(ev));
  for (testsupport::Thread& t : threads) t.join();
  for (DWORD r : results) EXPECT_EQ(r, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Events, AutoResetReleasesOnlyTheOldestWaiterPerSet) {
  REQUIRES_WAITER_COUNT();
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD first = WAIT_FAILED, second = WAIT_FAILED;
  testsupport::Thread a([&] { first = WaitForSingleObject(ev, kLongWait); });
  ASSERT_TRUE(AwaitWaiters(ev, 1));
  testsupport::Thread b([&] { second = WaitForSingleObject(ev, kLongWait); });
  ASSERT_TRUE(AwaitWaiters(ev, 2));

  ASSERT_TRUE(SetEvent(ev));
  a.join();
  EXPECT_EQ(first, WAIT_OBJECT_0);
  EXPECT_EQ(platform_test::WaitersOn(ev), 1u) << "one set released two waiters";
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "the released waiter did not consume the state";

  ASSERT_TRUE(SetEvent(ev));
  b.join();
  EXPECT_EQ(second, WAIT_OBJECT_0);
  CloseHandle(ev);
}

// The device layer holds back the wake-ups of the waits its completions
// satisfy until it has left its lock: the signal is the waiter's at once,
// and the waiter returns only once they are released.
TEST(Events, HeldWakesSatisfyTheWaitAtOnceAndWakeTheThreadOnRelease) {
  REQUIRES_WAITER_COUNT();
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{WAIT_FAILED};
  testsupport::Thread waiter([&] { result = WaitForSingleObject(ev, kLongWait); });
  ASSERT_TRUE(AwaitWaiters(ev, 1));
  {
    const winsim::devices::WakesHeld held;
    ASSERT_TRUE(SetEvent(ev));
    EXPECT_EQ(platform_test::WaitersOn(ev), 0u) << "the wait was left unsatisfied";
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "the signal was not the waiter's";
    EXPECT_EQ(platform_test::HeldWakes(), 1u) << "the waiter was woken inside the hold";
  }
  EXPECT_EQ(platform_test::HeldWakes(), 0u);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  CloseHandle(ev);
}

TEST(Events, StateWithoutWaiters) {
  HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 10), WAIT_TIMEOUT);
#if !defined(_WIN32)
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"named"), nullptr) << "the stand-in has no named objects";
  EXPECT_EQ(GetLastError(), 87u);
#endif
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST(Mutexes, RecursiveOwnershipReleasedOnlyByTheOwner) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owned twice now
  auto otherThreadWait = [m] {
    DWORD r = WAIT_FAILED;
    testsupport::Thread([&] { r = WaitForSingleObject(m, 0); }).join();
    return r;
  };
  BOOL otherRelease = TRUE;
  DWORD otherError = 0;
  testsupport::Thread([&] {
    otherRelease = ReleaseMutex(m);
    otherError = GetLastError();
  }).join();
  EXPECT_FALSE(otherRelease);
  EXPECT_EQ(otherError, 288u);

  EXPECT_EQ(otherThreadWait(), WAIT_TIMEOUT);
  ASSERT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(otherThreadWait(), WAIT_TIMEOUT) << "released with one recursion level left";
  ASSERT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), 288u);
  // The other thread takes it and ends owning it; that abandons it.
  EXPECT_EQ(otherThreadWait(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  CloseHandle(m);
}

TEST(Mutexes, OwnerEndingAbandonsToTheBlockedWaiterWhichThenOwnsIt) {
  REQUIRES_WAITER_COUNT();
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE acquired = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A plain std::thread, not one of CreateThread's: every thread abandons.
  std::thread owner([&] {
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    SetEvent(acquired);
    ASSERT_TRUE(AwaitWaiters(m, 1));
  });
  ASSERT_EQ(WaitForSingleObject(acquired, kLongWait), WAIT_OBJECT_0);
  HANDLE both[] = {acquired, m};
  // A wait-all reports an abandoned mutex among its objects by a value in the
  // abandoned range; which index it names has no meaning.
  const DWORD all = WaitForMultipleObjects(2, both, TRUE, kLongWait);
  EXPECT_GE(all, WAIT_ABANDONED_0);
  EXPECT_LT(all, WAIT_ABANDONED_0 + 2);
  owner.join();

  DWORD other = WAIT_FAILED;
  testsupport::Thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT) << "the waiter that saw WAIT_ABANDONED does not own the mutex";
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "abandonment is reported once";
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  CloseHandle(acquired);
}

#if !defined(_WIN32)
// The stand-in's armed failures: only mutex creations fail, as many as armed,
// and a failed one leaves no handle behind.
TEST(Mutexes, CreationFailsWhenArmed) {
  const size_t baseline = winsim::OpenHandleCount();
  winsim::FailCreateMutex(2);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(event, nullptr) << "an event creation took an armed failure";
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 8u);
  SetLastError(0);
  EXPECT_EQ(CreateMutexA(nullptr, TRUE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 8u);
  EXPECT_EQ(winsim::OpenHandleCount(), baseline + 1);
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_NE(m, nullptr) << "more failures than armed";
  for (HANDLE h : {event, m}) CloseHandle(h);
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);
}
#endif

TEST(Semaphores, CountStopsAtTheMaximum) {
  HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), 298u);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT) << "a refused release changed the count";
  EXPECT_FALSE(ReleaseSemaphore(s, 3, nullptr));
  EXPECT_EQ(GetLastError(), 298u);
  // A release count of 0 is refused with ERROR_INVALID_PARAMETER; Wine
  // accepts it.
  if (!platform_test::UnderWine()) {
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), 87u);
  }
  CloseHandle(s);

  struct Bad {
    LONG initial, maximum;
  };
  for (Bad b : {Bad{-1, 1}, Bad{2, 1}, Bad{0, 0}}) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphoreA(nullptr, b.initial, b.maximum, nullptr), nullptr) << b.initial << "/" << b.maximum;
    EXPECT_EQ(GetLastError(), 87u);
  }
}

TEST(Semaphores, OneReleaseWakesAsManyWaitersAsItsCount) {
  REQUIRES_WAITER_COUNT();
  HANDLE s = CreateSemaphoreW(nullptr, 0, 3, nullptr);
  std::array<DWORD, 3> results{};
  std::vector<testsupport::Thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = WaitForSingleObject(s, kLongWait); });
  ASSERT_TRUE(AwaitWaiters(s, 3));
  ASSERT_TRUE(ReleaseSemaphore(s, 2, nullptr));
  EXPECT_EQ(platform_test::WaitersOn(s), 1u);
  ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
  for (testsupport::Thread& t : threads) t.join();
  for (DWORD r : results) EXPECT_EQ(r, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  CloseHandle(s);
}

TEST(Waits, WaitAnyReportsTheLowestSignalledIndex) {
  Handles h;
  HANDLE objs[] = {h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr)), h.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr)),
                   h.Add(CreateSemaphoreW(nullptr, 1, 1, nullptr))};
  EXPECT_EQ(WaitForMultipleObjects(3, objs, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, objs, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, objs, FALSE, 10), WAIT_TIMEOUT);
}

TEST(Waits, WaitAllTakesEverythingAtOnceOrNothing) {
  REQUIRES_WAITER_COUNT();
  Handles h;
  HANDLE ev = h.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE sem = h.Add(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  HANDLE both[] = {ev, sem};
  DWORD result = WAIT_FAILED;
  testsupport::Thread waiter([&] { result = WaitForMultipleObjects(2, both, TRUE, kLongWait); });
  ASSERT_TRUE(AwaitWaiters(sem, 1));
  ASSERT_TRUE(SetEvent(ev));
  // Half of the set is available: the waiter must neither return nor take it.
  EXPECT_EQ(platform_test::WaitersOn(ev), 1u);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << "wait-all consumed the event before the semaphore came";
  ASSERT_TRUE(SetEvent(ev));
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
}

// Threads that meet at a spinning gate, so that what each does after it runs
// at the same moment as the others as often as the machine lets them.
class Gate {
 public:
  void Pass() const {
    while (!open_.load()) std::this_thread::yield();
  }
  void Open() { open_.store(true); }

 private:
  std::atomic<bool> open_{false};
};

// A wait-all is one step: whatever else takes its objects, concurrently and
// through a wait on them in the other order, it ends having taken both or
// neither. The two objects are signalled from two threads at once, while a
// third takes one of them if it can.
TEST(Waits, WaitAllRacingOtherTakersTakesBothOrNeither) {
  REQUIRES_WAITER_COUNT();
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    Handles h;
    HANDLE ev = h.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE sem = h.Add(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    HANDLE all[] = {ev, sem};
    HANDLE anyReversed[] = {sem, ev};
    DWORD allResult = WAIT_FAILED;
    testsupport::Thread waiter([&] { allResult = WaitForMultipleObjects(2, all, TRUE, kLongWait); });
    ASSERT_TRUE(AwaitWaiters(sem, 1));
    Gate gate;
    DWORD taken = WAIT_FAILED;
    std::vector<testsupport::Thread> racers;
    racers.emplace_back([&] {
      gate.Pass();
      SetEvent(ev);
    });
    racers.emplace_back([&] {
      gate.Pass();
      ReleaseSemaphore(sem, 1, nullptr);
    });
    racers.emplace_back([&] {
      gate.Pass();
      taken = WaitForMultipleObjects(2, anyReversed, FALSE, 0);
    });
    gate.Open();
    for (testsupport::Thread& t : racers) t.join();
    // Every signal has dispatched: a satisfied wait-all has left the queue.
    const bool satisfied = platform_test::WaitersOn(sem) == 0;
    if (satisfied) {
      EXPECT_EQ(taken, WAIT_TIMEOUT) << "round " << round << ": the wait-all and the taker both took an object";
    } else {
      ASSERT_TRUE(taken == WAIT_OBJECT_0 || taken == WAIT_OBJECT_0 + 1) << "round " << round;
      // What the taker left is still there: the waiting wait-all took nothing.
      HANDLE left = taken == WAIT_OBJECT_0 ? ev : sem;
      EXPECT_EQ(WaitForSingleObject(left, 0), WAIT_OBJECT_0) << "round " << round << ": taken by a wait-all that waits";
      ASSERT_TRUE(SetEvent(ev));
      ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    }
    waiter.join();
    EXPECT_EQ(allResult, WAIT_OBJECT_0) << "round " << round;
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "round " << round;
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT) << "round " << round;
  }
}

// The object outlives its handle while a thread waits on it: a handle closed
// at the moment another thread signals the object through a second handle
// neither loses the wake-up nor fails the signal, for every kind that wakes.
TEST(HandleTable, WaiterOnAHandleClosedWhileTheObjectIsSignalledIsWoken) {
  REQUIRES_WAITER_COUNT();
  struct Case {
    const char* kind;
    HANDLE (*create)();
    // Runs on the signalling thread before the waiter starts.
    void (*prepare)(HANDLE);
    BOOL (*signal)(HANDLE);
  } cases[] = {
      {"auto-reset event", [] { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }, [](HANDLE) {}, SetEvent},
      {"semaphore", [] { return CreateSemaphoreW(nullptr, 0, 1, nullptr); }, [](HANDLE) {},
       [](HANDLE s) { return ReleaseSemaphore(s, 1, nullptr); }},
      {"mutex", [] { return CreateMutexW(nullptr, FALSE, nullptr); },
       [](HANDLE m) { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }, ReleaseMutex},
  };
  constexpr int kRounds = 50;
  const size_t baseline = winsim::OpenHandleCount();
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      HANDLE h = c.create();
      HANDLE other = nullptr;
      ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &other, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
      Gate prepared, gate;
      BOOL signalled = FALSE, closed = FALSE;
      DWORD woken = WAIT_FAILED;
      testsupport::Thread signaller([&] {
        c.prepare(other);
        prepared.Open();
        gate.Pass();
        signalled = c.signal(other);
      });
      prepared.Pass();
      testsupport::Thread waiter([&] { woken = WaitForSingleObject(h, kLongWait); });
      ASSERT_TRUE(AwaitWaiters(h, 1));
      testsupport::Thread closer([&] {
        gate.Pass();
        closed = CloseHandle(h);
      });
      gate.Open();
      signaller.join();
      closer.join();
      waiter.join();
      EXPECT_TRUE(signalled) << c.kind << ", round " << round;
      EXPECT_TRUE(closed) << c.kind << ", round " << round;
      EXPECT_EQ(woken, WAIT_OBJECT_0) << c.kind << ", round " << round;
      EXPECT_TRUE(CloseHandle(other));
    }
  }
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);
}

TEST(Waits, FailuresSetTheLastError) {
  Handles h;
  HANDLE ev = h.Add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, ev);
  HANDLE withBad[] = {ev, closed};
  HANDLE twice[] = {ev, ev};
  HANDLE null[] = {nullptr};
  struct Case {
    const char* what;
    DWORD n;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"no handles", 0, withBad, FALSE, 87},
      {"65 handles", MAXIMUM_WAIT_OBJECTS + 1, tooMany.data(), FALSE, 87},
      {"closed handle among good ones", 2, withBad, FALSE, 6},
      {"closed handle", 1, &closed, FALSE, 6},
      {"null handle", 1, null, FALSE, 6},
      {"same object twice in wait-all", 2, twice, TRUE, 87},
  };
  for (const Case& c : cases) {
    // Wine accepts one object given twice to a wait-all; the system refuses it.
    if (c.handles == twice && platform_test::UnderWine()) continue;
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.n, c.handles, c.all, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, tooMany.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST(HandleTable, AnyKindClosesOnceAndTheCountReturnsToItsBaseline) {
  const size_t baseline = winsim::OpenHandleCount();
  HANDLE handles[] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateMutexW(nullptr, FALSE, nullptr),
                      CreateSemaphoreW(nullptr, 0, 1, nullptr)};
  for (HANDLE h : handles) {
    EXPECT_NE(h, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(h, GetCurrentThread());
  }
  EXPECT_EQ(winsim::OpenHandleCount(), baseline + 3);
  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);
  for (HANDLE h : {handles[0], static_cast<HANDLE>(nullptr)}) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), 6u);
  }
  EXPECT_FALSE(SetEvent(handles[0])) << "a closed handle still names its event";
}

// INVALID_HANDLE_VALUE is the current-process pseudo handle, not a bad
// handle: closing it does nothing and succeeds, and a wait on it waits for
// the process, which does not end meanwhile.
TEST(HandleTable, MinusOneIsTheCurrentProcess) {
  EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
  const size_t baseline = winsim::OpenHandleCount();
  SetLastError(1234);
  EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 20), WAIT_TIMEOUT);
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(INVALID_HANDLE_VALUE)) << "the process is not an event";
  EXPECT_EQ(GetLastError(), 6u);
}

// The runtime may change a thread's last error when it starts or joins a
// thread, so this thread sets its own only once the other one runs, and
// reads it back before the join.
TEST(LastError, IsPerThreadAndLeftAloneBySuccess) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE failed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD seenByOther = 0;
  testsupport::Thread other([&] {
    WaitForSingleObject(go, INFINITE);
    SetEvent(nullptr);
    seenByOther = GetLastError();
    SetEvent(failed);
  });
  SetLastError(1234);
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_TRUE(SetEvent(go));
  EXPECT_EQ(WaitForSingleObject(failed, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(GetLastError(), 1234u) << "another thread's failure changed this thread's last error";
  other.join();
  EXPECT_EQ(seenByOther, 6u);
  for (HANDLE h : {ev, go, failed}) CloseHandle(h);
}

// Unlike most calls, the Create calls clear the last error when they succeed.
TEST(LastError, ClearedByEverySuccessfulCreate) {
  using Create = HANDLE (*)();
  const std::pair<const char*, Create> cases[] = {
      {"CreateEventW", [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }},
      {"CreateEventA", [] { return CreateEventA(nullptr, FALSE, TRUE, nullptr); }},
      {"CreateMutexW", [] { return CreateMutexW(nullptr, TRUE, nullptr); }},
      {"CreateMutexA", [] { return CreateMutexA(nullptr, FALSE, nullptr); }},
      {"CreateSemaphoreW", [] { return CreateSemaphoreW(nullptr, 0, 1, nullptr); }},
      {"CreateSemaphoreA", [] { return CreateSemaphoreA(nullptr, 2, 2, nullptr); }},
  };
  for (const auto& [name, create] : cases) {
    SetLastError(1234);
    HANDLE h = create();
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(GetLastError(), 0u) << name;
    CloseHandle(h);
  }
}

}  // namespace
