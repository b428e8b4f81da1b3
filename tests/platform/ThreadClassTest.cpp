// The runtime thread class: created suspended, started, terminated by its
// flag, waited for; freeing itself; exceptions kept on the thread; destroyed
// unstarted or while running.
#include "tests/platform/PlatformTestSupport.h"
#include "platform/rtl/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include "tests/support/TestThread.h"

namespace {

constexpr DWORD kLongWait = 10000;

HANDLE NewEvent(BOOL manualReset) { return CreateEventW(nullptr, manualReset, FALSE, nullptr); }

// A handle of the test's own to the object's thread, which stays open after
// the object closed its handle: the thread's end can then be waited for.
HANDLE SecondHandle(HANDLE thread) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

class ScriptedThread;

// What a test sees of its thread object, kept outside it so that it outlives
// the object (which may delete itself) and so that the object owns nothing its
// body uses while a destructor waits for the body.
struct Observed {
  HANDLE entered = NewEvent(TRUE);    // set by Execute as it begins
  HANDLE wake = NewEvent(FALSE);      // wakes a body that waits for the test
  HANDLE destroyed = NewEvent(TRUE);  // set by the object's destructor
  std::function<void(ScriptedThread&)> body;
  std::atomic<int> destructions{0};
  std::atomic<DWORD> bodyThreadId{0};
  std::atomic<DWORD> destructorThreadId{0};
  std::atomic<int> bodyPriority{0};

  explicit Observed(std::function<void(ScriptedThread&)> b = {}) : body(std::move(b)) {}
  ~Observed() {
    CloseHandle(entered);
    CloseHandle(wake);
    CloseHandle(destroyed);
  }
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  bool Signalled(HANDLE ev) const { return WaitForSingleObject(ev, 0) == WAIT_OBJECT_0; }
};

class ScriptedThread : public rtl::TThread {
 public:
  explicit ScriptedThread(Observed& o) : o_(o) {}
  ~ScriptedThread() override {
    o_.destructorThreadId = GetCurrentThreadId();
    ++o_.destructions;
    SetEvent(o_.destroyed);
  }
  using rtl::TThread::SetReturnValue;

 private:
  void Execute() override {
    o_.bodyThreadId = GetCurrentThreadId();
    o_.bodyPriority = GetThreadPriority(GetCurrentThread());
    SetEvent(o_.entered);
    if (o_.body) o_.body(*this);
  }
  Observed& o_;
};

TEST(ThreadClass, CreatedSuspendedAndRunsExecuteOnceStarted) {
  Observed o([](ScriptedThread& t) { t.SetReturnValue(7); });
  const size_t baseline = winsim::OpenHandleCount();
  auto* t = new ScriptedThread(o);
  ASSERT_NE(t->Handle(), nullptr);
  EXPECT_EQ(winsim::OpenHandleCount(), baseline + 1);
  EXPECT_NE(t->ThreadID(), 0u);
  EXPECT_NE(t->ThreadID(), GetCurrentThreadId());

  // Nothing of the body ran: a thread that ignored the suspension would have
  // had its whole short life by the time it is waited for.
  EXPECT_EQ(WaitForSingleObject(t->Handle(), 20), WAIT_TIMEOUT);
  EXPECT_FALSE(o.Signalled(o.entered));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t->Handle(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // Set while suspended: the body begins at it.
  ASSERT_TRUE(t->SetPriority(THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(t->Priority(), THREAD_PRIORITY_HIGHEST);

  t->Start();
  t->Start();  // a second start changes nothing
  EXPECT_EQ(t->WaitFor(), 7u);
  EXPECT_TRUE(o.Signalled(o.entered));
  EXPECT_EQ(o.bodyThreadId.load(), t->ThreadID());
  EXPECT_EQ(o.bodyPriority.load(), THREAD_PRIORITY_HIGHEST);
  EXPECT_FALSE(t->FatalException());

  delete t;
  EXPECT_EQ(o.destructions.load(), 1);
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);
}

TEST(ThreadClass, WaitForReturnsTheReturnValueAsTheExitCode) {
  struct Case {
    bool set;
    DWORD value;
  };
  const Case cases[] = {{false, 0}, {true, 42}, {true, ERROR_OPERATION_ABORTED}, {true, 0xFFFFFFFEu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Observed o([c](ScriptedThread& t) {
      if (c.set) t.SetReturnValue(c.value);
    });
    ScriptedThread t(o);
    t.Start();
    EXPECT_EQ(t.WaitFor(), c.value);
    // Waiting again on an ended thread returns at once, with the same value.
    EXPECT_EQ(t.WaitFor(), c.value);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t.Handle(), &code));
    EXPECT_EQ(code, c.value);
  }
}

TEST(ThreadClass, TerminateSetsTheFlagTheBodyPolls) {
  std::atomic<bool> clearAtStart{false};
  HANDLE checked = NewEvent(TRUE);
  Observed o;
  o.body = [&](ScriptedThread& t) {
    clearAtStart = !t.Terminated();
    SetEvent(checked);
    while (!t.Terminated()) WaitForSingleObject(o.wake, INFINITE);
    t.SetReturnValue(ERROR_OPERATION_ABORTED);
  };
  ScriptedThread t(o);
  EXPECT_FALSE(t.Terminated());
  t.Start();
  ASSERT_EQ(WaitForSingleObject(checked, kLongWait), WAIT_OBJECT_0);
  // The body runs until it sees the flag: it does not end on its own.
  EXPECT_EQ(WaitForSingleObject(t.Handle(), 0), WAIT_TIMEOUT);

  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  SetEvent(o.wake);
  EXPECT_EQ(t.WaitFor(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_TRUE(clearAtStart);
  CloseHandle(checked);
}

TEST(ThreadClass, AnExceptionEscapingExecuteIsKeptAndEndsTheThreadWithInternalError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool isRuntimeError;
  };
  const Case cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("no chunk"); }, true},
      {"not a std::exception", [] { throw 7; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observed o([&c](ScriptedThread& t) {
      // Whatever the body had set, the escaped exception decides.
      t.SetReturnValue(42);
      c.raise();
    });
    ScriptedThread t(o);
    t.Start();
    EXPECT_EQ(t.WaitFor(), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    const std::exception_ptr fatal = t.FatalException();
    ASSERT_TRUE(fatal);
    bool sawRuntimeError = false;
    try {
      std::rethrow_exception(fatal);
    } catch (const std::runtime_error& e) {
      sawRuntimeError = std::string(e.what()) == "no chunk";
    } catch (...) {
    }
    EXPECT_EQ(sawRuntimeError, c.isRuntimeError);
  }
}

TEST(ThreadClass, FreeOnTerminateDeletesTheObjectOnItsOwnThread) {
  struct Case {
    const char* name;
    bool setWhileRunning;  // as a thread sets it for another that is already running
    bool throws;
  };
  const Case cases[] = {
      {"set before start", false, false},
      {"set while running", true, false},
      {"exception escaping Execute", false, true},
  };
  // On Windows the runtime keeps two handles of its own for the process from
  // its first thrown exception on; they are not the thread class's.
  try {
    throw std::runtime_error("first");
  } catch (const std::runtime_error&) {
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observed o;
    const size_t baseline = winsim::OpenHandleCount();
    o.body = [&](ScriptedThread&) {
      if (c.setWhileRunning) WaitForSingleObject(o.wake, INFINITE);
      if (c.throws) throw std::runtime_error("fault");
    };
    auto* t = new ScriptedThread(o);
    if (!c.setWhileRunning) t->SetFreeOnTerminate(true);
    HANDLE thread = SecondHandle(t->Handle());
    ASSERT_NE(thread, nullptr);
    t->Start();
    if (c.setWhileRunning) {
      ASSERT_EQ(WaitForSingleObject(o.entered, kLongWait), WAIT_OBJECT_0);
      t->SetFreeOnTerminate(true);
      SetEvent(o.wake);
    }
    t = nullptr;  // from here on the object is the thread's own
    ASSERT_EQ(WaitForSingleObject(o.destroyed, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(o.destructions.load(), 1);
    EXPECT_EQ(o.destructorThreadId.load(), o.bodyThreadId.load());
    EXPECT_NE(o.destructorThreadId.load(), GetCurrentThreadId());
    // The thread ends after the object is gone, its handle closed; the exit
    // code is what the body left, read before the object went.
    ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, c.throws ? static_cast<DWORD>(ERROR_INTERNAL_ERROR) : 0u);
    EXPECT_EQ(winsim::OpenHandleCount(), baseline + 1);
    CloseHandle(thread);
  }
}

TEST(ThreadClass, DestroyingANeverStartedThreadRunsNothingAndLeavesNoHandle) {
  // The second row: a thread meant to free itself that is freed by its
  // owner instead, because it was never started.
  for (bool freeOnTerminate : {false, true}) {
    SCOPED_TRACE(freeOnTerminate);
    Observed o;
    const size_t baseline = winsim::OpenHandleCount();
    auto* t = new ScriptedThread(o);
    t->SetFreeOnTerminate(freeOnTerminate);
    HANDLE thread = SecondHandle(t->Handle());
    ASSERT_NE(thread, nullptr);
    delete t;
    EXPECT_EQ(o.destructions.load(), 1);
    EXPECT_EQ(o.destructorThreadId.load(), GetCurrentThreadId());
    EXPECT_FALSE(o.Signalled(o.entered));
    // The OS thread is not left suspended: it has ended, without the body.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_EQ(winsim::OpenHandleCount(), baseline + 1);
    CloseHandle(thread);
    EXPECT_EQ(winsim::OpenHandleCount(), baseline);
  }
}

TEST(ThreadClass, DestroyingARunningThreadTerminatesItAndWaitsForItsEnd) {
  HANDLE sawTerminate = NewEvent(TRUE);
  HANDLE release = NewEvent(TRUE);
  HANDLE deleted = NewEvent(TRUE);
  std::atomic<bool> bodyEnded{false};
  Observed o([&](ScriptedThread& t) {
    // Only the destructor can end this body, through the flag; the base class
    // type is all that is left of the object by then.
    const rtl::TThread& base = t;
    while (!base.Terminated()) Sleep(1);
    SetEvent(sawTerminate);
    WaitForSingleObject(release, INFINITE);
    bodyEnded = true;
  });
  const size_t baseline = winsim::OpenHandleCount();
  auto* t = new ScriptedThread(o);
  t->Start();
  ASSERT_EQ(WaitForSingleObject(o.entered, kLongWait), WAIT_OBJECT_0);

  testsupport::Thread deleter([&] {
    delete t;
    SetEvent(deleted);
  });
  ASSERT_EQ(WaitForSingleObject(sawTerminate, kLongWait), WAIT_OBJECT_0);
  // The body is held: a destructor that did not wait for it would be done.
  EXPECT_FALSE(o.Signalled(deleted));
  EXPECT_FALSE(bodyEnded);
  SetEvent(release);
  deleter.join();
  EXPECT_TRUE(bodyEnded);
  EXPECT_EQ(o.destructions.load(), 1);
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);

  CloseHandle(sawTerminate);
  CloseHandle(release);
  CloseHandle(deleted);
}

}  // namespace
