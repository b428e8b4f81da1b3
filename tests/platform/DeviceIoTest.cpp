// Device files and overlapped I/O control, against a small driver defined
// here that completes at once, or keeps requests for the test to complete.
#include "tests/platform/PlatformTestSupport.h"
#include "platform/devices/DeviceCalls.h"
#include "platform/devices/Locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include "tests/support/TestThread.h"

#if defined(_WIN32)
#  include <psapi.h>
#else
#  include <sys/resource.h>
#endif

using platform_test::PreferWaitersInPlace;
using platform_test::GuardedPages;

namespace {

constexpr GUID kClass = {0x1234, 0x5678, 0x9abc, {1, 2, 3, 4, 5, 6, 7, 8}};
const std::u16string kPath = u"\\\\?\\test#dev#1";
constexpr DWORD kCode = CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kLongWait = 10000;

struct Outcome {
  bool success;
  DWORD error;
};

class TestDevice : public winsim::Device {
 public:
  TestDevice() : arrived_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~TestDevice() override { CloseHandle(arrived_); }

  // Answers a request: each output byte is the input byte plus one. Reports
  // that many bytes, or `reported` when given.
  static bool Answer(const winsim::IoRequestPtr& r, Outcome o = {true, 0}, std::optional<DWORD> reported = {}) {
    DWORD n = 0;
    if (o.success) {
      n = static_cast<DWORD>(std::min<size_t>(r->Input().size(), r->OutputSize()));
      for (DWORD i = 0; i < n; ++i) r->Output()[i] = static_cast<uint8_t>(r->Input()[i] + 1);
    }
    return r->Complete(o.success, o.error, reported.value_or(n));
  }

  DWORD Open(winsim::FileId, DWORD) override { return openError; }
  bool IoControl(const winsim::IoRequestPtr& r) override {
    {
      std::lock_guard<winsim::Mutex> g(lock_);
      ++calls_;
      if (keep) {
        kept_.push_back(r);
        SetEvent(arrived_);
      }
    }
    if (keep) {
      // As an interrupt on another processor may end a request before the
      // dispatch routine that queued it has returned.
      if (completeWhileKeeping) testsupport::Thread([&] { Answer(r, outcome); }).join();
      return true;
    }
    Answer(r, outcome, reported);
    return false;
  }
  void Close(winsim::FileId f) override {
    std::vector<winsim::IoRequestPtr> kept;
    {
      std::lock_guard<winsim::Mutex> g(lock_);
      closed_.push_back(f);
      kept = kept_;
    }
    if (onClose) onClose();
    if (cancelWith) {
      for (const winsim::IoRequestPtr& r : kept)
        if (r->File() == f) r->Complete(false, *cancelWith, 0);
    }
  }

  // Auto-reset; set each time a request is kept.
  HANDLE Arrived() const { return arrived_; }
  std::vector<winsim::IoRequestPtr> Kept() {
    std::lock_guard<winsim::Mutex> g(lock_);
    return kept_;
  }
  int Calls() {
    std::lock_guard<winsim::Mutex> g(lock_);
    return calls_;
  }
  std::vector<winsim::FileId> Closed() {
    std::lock_guard<winsim::Mutex> g(lock_);
    return closed_;
  }

  // Set before requests are issued.
  bool keep = false;
  bool completeWhileKeeping = false;
  Outcome outcome{true, 0};
  std::optional<DWORD> reported;
  DWORD openError = 0;
  // The status with which Close ends the file's kept requests; unset, it
  // leaves them to the device layer.
  std::optional<DWORD> cancelWith;
  // Run by Close, as the file ends.
  std::function<void()> onClose;

 private:
  HANDLE arrived_;
  winsim::Mutex lock_;
  int calls_ = 0;
  std::vector<winsim::IoRequestPtr> kept_;
  std::vector<winsim::FileId> closed_;
};

class DeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<TestDevice>();
    winsim::RegisterDeviceInterface(kClass, kPath, device_);
    baseline_ = winsim::OpenHandleCount();
    trappedBefore_ = winsim::OverlappingSynchronousRequests();
  }
  void TearDown() override {
    winsim::UnregisterAllDeviceInterfaces();
    EXPECT_EQ(winsim::OpenHandleCount(), baseline_) << "a handle was left open";
  }

  static HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED) {
    return CreateFileW(winsim::AsWide(kPath), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  BOOL Issue(HANDLE f, OVERLAPPED* ov, DWORD* bytes) {
    return DeviceIoControl(f, kCode, in_.data(), static_cast<DWORD>(in_.size()), out_.data(),
                           static_cast<DWORD>(out_.size()), bytes, ov);
  }
  // What the test device answers to in_.
  bool OutputAnswered() const {
    for (size_t i = 0; i < in_.size(); ++i)
      if (out_[i] != static_cast<uint8_t>(in_[i] + 1)) return false;
    return true;
  }

  // Requests trapped as in TwoPendingRequestsWithoutRecordOnOneHandleTrapTheFirst,
  // counted for the whole process, by the tests so far.
  size_t Trapped() const { return winsim::OverlappingSynchronousRequests() - trappedBefore_; }

  std::shared_ptr<TestDevice> device_;
  size_t baseline_ = 0;
  size_t trappedBefore_ = 0;
  std::array<uint8_t, 4> in_{10, 20, 30, 40};
  std::array<uint8_t, 4> out_{};
};

TEST_F(DeviceIo, OpenFindsRegisteredPathsOnly) {
  SetLastError(1234);
  HANDLE f = CreateFileA("\\\\?\\TEST#DEV#1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << "device paths compare without case";
  EXPECT_EQ(GetLastError(), 0u) << "a successful open clears the last error";
  EXPECT_EQ(winsim::OpenHandleCount(), baseline_ + 1);
  EXPECT_TRUE(CloseHandle(f));
  EXPECT_EQ(device_->Closed().size(), 1u);

  SetLastError(0);
  EXPECT_EQ(CreateFileW(winsim::AsWide(u"\\\\?\\no#such#device"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 2u);
  device_->openError = ERROR_ACCESS_DENIED;
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 5u);
  device_->openError = 0;
  f = Open();
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(f);
}

// Requests the driver completes before DeviceIoControl returns, on an
// overlapped handle with a record and on a plain handle without one.
TEST_F(DeviceIo, CompletedAtOnceReportsTheDriversOutcome) {
  const Outcome cases[] = {
      {true, 0},
      {false, ERROR_GEN_FAILURE},
      {false, 0},                    // a failure without an error number stays a failure
      {false, ERROR_NO_MORE_ITEMS},  // 259: equal to the pending status value
  };
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (const Outcome& c : cases) {
    SCOPED_TRACE(testing::Message() << "success " << c.success << " error " << c.error);
    device_->outcome = c;
    for (bool overlapped : {true, false}) {
      SCOPED_TRACE(overlapped ? "with record" : "plain handle");
      HANDLE f = Open(overlapped ? FILE_FLAG_OVERLAPPED : 0);
      OVERLAPPED ov{};
      ov.hEvent = ev;
      out_.fill(0);
      DWORD bytes = 0xDEAD;
      SetLastError(1234);
      const BOOL ok = Issue(f, overlapped ? &ov : nullptr, &bytes);
      EXPECT_EQ(ok, c.success ? TRUE : FALSE);
      EXPECT_EQ(GetLastError(), c.success ? 1234u : c.error) << "success changed the last error";
      EXPECT_EQ(bytes, c.success ? 4u : 0u);
      EXPECT_EQ(OutputAnswered(), c.success);
      if (overlapped) {
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
        DWORD again = 0xDEAD;
        SetLastError(1234);
        EXPECT_EQ(GetOverlappedResult(f, &ov, &again, FALSE), ok);
        EXPECT_EQ(GetLastError(), c.success ? 1234u : c.error);
        EXPECT_EQ(again, bytes);
      }
      CloseHandle(f);
    }
  }
  CloseHandle(ev);
}

TEST_F(DeviceIo, PendingRequestCompletedLaterWritesTheRecordBeforeTheEvent) {
  device_->keep = true;
  HANDLE f = Open();
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // issuing must reset it
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  // Repeated, so that a completion that signals before it writes the record
  // has many chances to be seen by the woken waiter.
  for (int round = 0; round < 50; ++round) {
    OVERLAPPED ov{};
    ov.hEvent = ev;
    out_.fill(0);
    ASSERT_FALSE(Issue(f, &ov, nullptr));
    ASSERT_EQ(GetLastError(), 997u);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(f, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), 996u);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

    ULONG_PTR seenBytes = 0;
    BOOL seenResult = FALSE;
    bool seenOutput = false;
    testsupport::Thread waiter([&] {
      ASSERT_EQ(WaitForSingleObject(ev, kLongWait), WAIT_OBJECT_0);
      seenOutput = OutputAnswered();  // read straight after waking, as clients do
      seenBytes = ov.InternalHigh;
      DWORD n = 0;
      seenResult = GetOverlappedResult(f, &ov, &n, FALSE);
    });
    ASSERT_TRUE(PreferWaitersInPlace(ev, 1));
    const winsim::IoRequestPtr request = device_->Kept().back();
    testsupport::Thread([&] { EXPECT_TRUE(TestDevice::Answer(request)); }).join();
    waiter.join();
    EXPECT_TRUE(seenOutput);
    EXPECT_EQ(seenBytes, 4u);
    EXPECT_TRUE(seenResult);
  }
  const winsim::IoRequestPtr r = device_->Kept().front();
  EXPECT_EQ(r->Code(), kCode);
  EXPECT_EQ(r->Input(), std::vector<uint8_t>(in_.begin(), in_.end()));
  EXPECT_TRUE(r->HasOverlapped());
  EXPECT_EQ(r->ThreadId(), GetCurrentThreadId());
  EXPECT_EQ(r->ThreadPriority(), THREAD_PRIORITY_HIGHEST);
  CloseHandle(ev);
  CloseHandle(f);
}

// bWait waits on the record's event, or on the file when there is none.
// A caller that sees its record complete may reissue it at once with the
// same event, as a reader keeping its reads queued does: the last
// completion's signal must not land on the new request, which would then
// look complete to a wait while it is pending. Repeated, so that a
// completion that publishes the record before it signals has many chances
// to be overtaken by the reissue.
TEST_F(DeviceIo, RecordSeenCompleteIsReissuedWithoutTheLastCompletionsSignal) {
  device_->keep = true;
  HANDLE f = Open();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // the driver may answer the request kept
  OVERLAPPED ov{};
  ov.hEvent = ev;
  // Without buffers, so that the reissue reaches the event as soon as it can.
  auto issue = [&] { return DeviceIoControl(f, kCode, nullptr, 0, nullptr, 0, nullptr, &ov); };
  constexpr int kRounds = 2000;
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  testsupport::Thread driver([&] {
    while (WaitForSingleObject(device_->Arrived(), kLongWait) == WAIT_OBJECT_0 &&
           WaitForSingleObject(go, kLongWait) == WAIT_OBJECT_0 && !stop) {
      TestDevice::Answer(device_->Kept().back());
      answered.fetch_add(1, std::memory_order_release);
    }
  });
  int stale = 0;
  SetLastError(0);
  EXPECT_FALSE(issue());
  EXPECT_EQ(GetLastError(), 997u);
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SetEvent(go);
    // As soon as the record shows the end, without waiting on the event.
    DWORD bytes = 0;
    if (!platform_test::Eventually([&] { return GetOverlappedResult(f, &ov, &bytes, FALSE) != FALSE; })) {
      ADD_FAILURE() << "round " << round << ": the request never completed";
      break;
    }
    EXPECT_EQ(bytes, 0u);
    SetLastError(0);
    EXPECT_FALSE(issue()) << "round " << round;
    EXPECT_EQ(GetLastError(), 997u) << "round " << round;
    // Once the driver has left the last completion, nothing may signal the
    // new request's event until the driver answers it.
    if (!platform_test::Eventually([&] { return answered.load(std::memory_order_acquire) == round + 1; })) {
      ADD_FAILURE() << "round " << round << ": the driver never returned from its answer";
      break;
    }
    if (WaitForSingleObject(ev, 0) != WAIT_TIMEOUT) ++stale;
  }
  EXPECT_EQ(stale, 0) << "times the event of a pending request was already set";
  // The request still pending ends with the file; the driver is let go.
  stop = true;
  SetEvent(go);
  SetEvent(device_->Arrived());
  driver.join();
  CloseHandle(f);
  CloseHandle(ev);
  CloseHandle(go);
}

TEST_F(DeviceIo, GetOverlappedResultWaitsForTheCompletion) {
  device_->keep = true;
  HANDLE f = Open();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE recordEvent : {ev, static_cast<HANDLE>(nullptr)}) {
    SCOPED_TRACE(recordEvent ? "event" : "file handle");
    OVERLAPPED ov{};
    ov.hEvent = recordEvent;
    ASSERT_FALSE(Issue(f, &ov, nullptr));
    ASSERT_EQ(GetLastError(), 997u);
    const winsim::IoRequestPtr request = device_->Kept().back();
    testsupport::Thread completer([&] {
      ASSERT_TRUE(PreferWaitersInPlace(recordEvent ? recordEvent : f, 1));
      TestDevice::Answer(request, {false, ERROR_DEVICE_NOT_CONNECTED});
    });
    DWORD bytes = 0xDEAD;
    EXPECT_FALSE(GetOverlappedResult(f, &ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), 1167u);
    EXPECT_EQ(bytes, 0u);
    completer.join();
  }
  CloseHandle(ev);
  CloseHandle(f);
}

TEST_F(DeviceIo, ClosingTheFileAbortsItsPendingRequests) {
  device_->keep = true;
  HANDLE f = Open();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED withEvent{}, withoutEvent{};
  withEvent.hEvent = ev;
  ASSERT_FALSE(Issue(f, &withEvent, nullptr));
  ASSERT_FALSE(Issue(f, &withoutEvent, nullptr));
  const std::vector<winsim::IoRequestPtr> kept = device_->Kept();
  ASSERT_EQ(kept.size(), 2u);

  ASSERT_TRUE(CloseHandle(f));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  for (OVERLAPPED* ov : {&withEvent, &withoutEvent}) {
    DWORD bytes = 0xDEAD;
    EXPECT_FALSE(GetOverlappedResult(f, ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), 995u);
  }
  EXPECT_EQ(device_->Closed(), std::vector<winsim::FileId>{kept[0]->File()});
  // The driver finishing late changes nothing, and the buffer, the caller's
  // again since the abort, is left alone.
  out_.fill(0x5A);
  for (const winsim::IoRequestPtr& r : kept) {
    EXPECT_TRUE(r->Completed());
    EXPECT_FALSE(TestDevice::Answer(r));
  }
  EXPECT_EQ(out_, (std::array<uint8_t, 4>{0x5A, 0x5A, 0x5A, 0x5A}));
  DWORD bytes = 0xDEAD;
  EXPECT_FALSE(GetOverlappedResult(f, &withEvent, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), 995u);
  CloseHandle(ev);
}

// A request cancelled by a close ends with the status its driver gives it.
TEST_F(DeviceIo, TheDriverChoosesTheStatusOfARequestCancelledByAClose) {
  device_->keep = true;
  device_->cancelWith = ERROR_DEVICE_NOT_CONNECTED;
  HANDLE f = Open();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  ASSERT_FALSE(Issue(f, &ov, nullptr));
  ASSERT_EQ(GetLastError(), 997u);
  ASSERT_TRUE(CloseHandle(f));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  DWORD bytes = 0xDEAD;
  EXPECT_FALSE(GetOverlappedResult(f, &ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_DEVICE_NOT_CONNECTED});
  EXPECT_EQ(bytes, 0u);
  CloseHandle(ev);
}

// Whatever the driver wrote, only the bytes it reports reach the caller.
TEST_F(DeviceIo, OnlyTheReportedBytesReachTheCaller) {
  HANDLE f = Open(0);
  for (DWORD reported : {0u, 1u, 3u, 4u, 100u}) {
    SCOPED_TRACE(reported);
    device_->reported = reported;
    out_.fill(0xEE);
    DWORD bytes = 0;
    ASSERT_TRUE(Issue(f, nullptr, &bytes));
    EXPECT_EQ(bytes, reported);
    for (size_t i = 0; i < out_.size(); ++i) {
      EXPECT_EQ(out_[i], i < reported ? in_[i] + 1 : 0xEE) << i;
    }
  }
  CloseHandle(f);
}

// The caller sees a request pending exactly when the driver kept it, even if
// its completion on another thread won the race back to the caller.
TEST_F(DeviceIo, KeptRequestIsPendingEvenWhenCompletedBeforeTheDriverReturns) {
  device_->keep = true;
  device_->completeWhileKeeping = true;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (bool overlapped : {true, false}) {
    SCOPED_TRACE(overlapped ? "overlapped handle" : "plain handle");
    HANDLE f = Open(overlapped ? FILE_FLAG_OVERLAPPED : 0);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    out_.fill(0);
    DWORD bytes = 0xDEAD;
    SetLastError(0);
    const BOOL ok = Issue(f, &ov, &bytes);
    if (overlapped) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), 997u);
      EXPECT_EQ(bytes, 0xDEADu);
    } else {
      EXPECT_TRUE(ok) << "a plain handle waits for the end";
      EXPECT_EQ(bytes, 4u);
    }
    // Either way the record and event show the completion.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(f, &ov, &bytes, FALSE));
    EXPECT_EQ(bytes, 4u);
    EXPECT_TRUE(OutputAnswered());
    CloseHandle(f);
  }
  CloseHandle(ev);
}

// A request sent without a record on an overlapped handle returns only once
// the driver has completed it, with its own result and bytes, however it
// ends: answered on another thread, or ended by a close on another thread.
TEST_F(DeviceIo, PendingWithoutRecordOnOverlappedHandleWaitsForItsCompletion) {
  device_->keep = true;
  enum class End { Success, Failure, Close };
  for (End end : {End::Success, End::Failure, End::Close}) {
    SCOPED_TRACE(static_cast<int>(end));
    HANDLE f = Open();
    out_.fill(0);
    testsupport::Thread driver([&] {
      ASSERT_EQ(WaitForSingleObject(device_->Arrived(), kLongWait), WAIT_OBJECT_0);
      const winsim::IoRequestPtr r = device_->Kept().back();
      EXPECT_FALSE(r->HasOverlapped());
      if (end == End::Close) {
        EXPECT_TRUE(CloseHandle(f));
      } else {
        TestDevice::Answer(r, end == End::Success ? Outcome{true, 0} : Outcome{false, ERROR_BUSY});
      }
    });
    DWORD bytes = 0xDEAD;
    SetLastError(0);
    const BOOL ok = Issue(f, nullptr, &bytes);
    const DWORD error = ok ? 0 : GetLastError();
    driver.join();
    EXPECT_EQ(ok, end == End::Success ? TRUE : FALSE);
    EXPECT_EQ(error, end == End::Success ? 0u : end == End::Failure ? 170u : 995u);
    EXPECT_EQ(bytes, end == End::Success ? 4u : 0u);
    EXPECT_EQ(OutputAnswered(), end == End::Success);
    if (end != End::Close) CloseHandle(f);
  }
  EXPECT_EQ(Trapped(), 0u);
}

// Two requests at once without records on one overlapped handle: the second
// one's completion signals the file while the first is still pending. The
// first cannot report a result it does not have; it fails with 997 and the
// device layer counts the client's bug.
TEST_F(DeviceIo, TwoPendingRequestsWithoutRecordOnOneHandleTrapTheFirst) {
  device_->keep = true;
  HANDLE f = Open();
  std::array<uint8_t, 4> firstOut{};
  BOOL firstOk = TRUE;
  DWORD firstError = 0;
  testsupport::Thread first([&] {
    DWORD bytes = 0;
    firstOk = DeviceIoControl(f, kCode, in_.data(), 4, firstOut.data(), 4, &bytes, nullptr);
    firstError = GetLastError();
  });
  ASSERT_EQ(WaitForSingleObject(device_->Arrived(), kLongWait), WAIT_OBJECT_0);
  testsupport::Thread second([&] {
    DWORD bytes = 0;
    EXPECT_TRUE(Issue(f, nullptr, &bytes));
    EXPECT_EQ(bytes, 4u);
  });
  ASSERT_EQ(WaitForSingleObject(device_->Arrived(), kLongWait), WAIT_OBJECT_0);
  const std::vector<winsim::IoRequestPtr> kept = device_->Kept();
  ASSERT_EQ(kept.size(), 2u);
  TestDevice::Answer(kept[1]);
  second.join();
  first.join();
  EXPECT_FALSE(firstOk);
  EXPECT_EQ(firstError, 997u);
  EXPECT_EQ(Trapped(), 1u);
  EXPECT_FALSE(kept[0]->Completed()) << "the first request is still the driver's";
  CloseHandle(f);
}

// A synchronous call returns only once everything the completion signals is
// signalled: its caller may reuse the record and its event at once. Repeated,
// so that a completion that wakes the caller before it signals has many
// chances to show.
TEST_F(DeviceIo, PlainHandleWaitsForALateCompletion) {
  device_->keep = true;
  HANDLE f = Open(0);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int round = 0; round < 20; ++round) {
    for (Outcome o : {Outcome{true, 0}, Outcome{false, ERROR_BUSY}}) {
      SCOPED_TRACE(testing::Message() << "round " << round << (o.success ? ", success" : ", failure"));
      for (bool withRecord : {false, true}) {
        out_.fill(0);
        OVERLAPPED ov{};
        ov.hEvent = ev;
        testsupport::Thread driver([&] {
          ASSERT_EQ(WaitForSingleObject(device_->Arrived(), kLongWait), WAIT_OBJECT_0);
          TestDevice::Answer(device_->Kept().back(), o);
        });
        DWORD bytes = 0xDEAD;
        EXPECT_EQ(Issue(f, withRecord ? &ov : nullptr, &bytes), o.success ? TRUE : FALSE);
        if (!o.success) {
          EXPECT_EQ(GetLastError(), 170u);
        }
        EXPECT_EQ(bytes, o.success ? 4u : 0u);
        EXPECT_EQ(OutputAnswered(), o.success);
        EXPECT_EQ(WaitForSingleObject(f, 0), WAIT_OBJECT_0) << "returned before the file was signalled";
        if (withRecord) {
          EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << "returned before the record's event was set";
        }
        driver.join();
      }
    }
  }
  CloseHandle(ev);
  CloseHandle(f);
}

// A request's buffers that the caller cannot provide.
struct BufferCase {
  const char* what;
  void* in;
  DWORD inSize;
  void* out;
  DWORD outSize;
};

// Each case fails with 998.
template <size_t N>
void ExpectNoAccess(HANDLE f, const BufferCase (&cases)[N]) {
  for (const BufferCase& c : cases) {
    DWORD bytes = 0;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(f, kCode, c.in, c.inSize, c.out, c.outSize, &bytes, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), 998u) << c.what;
  }
}

TEST_F(DeviceIo, UnusableBuffersFailWithNoAccessBeforeTheDriverSeesThem) {
  GuardedPages pages;
  const BufferCase cases[] = {
      {"input on an unmapped page", pages.Bad(), 4, out_.data(), 4},
      {"input running into an unmapped page", pages.GoodTail(2), 4, out_.data(), 4},
      {"null input with a size", nullptr, 4, out_.data(), 4},
      {"output on an unmapped page", in_.data(), 4, pages.Bad(), 4},
      {"output running into an unmapped page", in_.data(), 4, pages.GoodTail(2), 4},
      {"output spanning pages, the last unmapped", in_.data(), 4, pages.Good(),
       static_cast<DWORD>(pages.PageSize() + 1)},
  };
  HANDLE f = Open();
  ExpectNoAccess(f, cases);
  EXPECT_EQ(device_->Calls(), 0);
  // The same page's last bytes are fine: the probe stays inside the buffer.
  DWORD bytes = 0;
  EXPECT_TRUE(DeviceIoControl(f, kCode, pages.GoodTail(4), 4, pages.GoodTail(4), 4, &bytes, nullptr));
  EXPECT_EQ(bytes, 4u);
  CloseHandle(f);
}

// The most memory the process has held at once, in bytes.
size_t PeakMemory() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return std::max(counters.PeakWorkingSetSize, counters.PeakPagefileUsage);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
#endif
}

// A buffer size is the caller's claim until its memory bears it out. A size
// of gigabytes on a buffer that ends a page or two later is refused with
// 998 by the check of that memory, which stops at the first bad page, before
// anything of that size is made: the process's peak memory does not grow by
// the size claimed, and no allocation failure escapes (a 32-bit process
// cannot allocate these sizes at all).
TEST_F(DeviceIo, HugeBufferSizeOnAShortBufferFailsWithNoAccessWithoutMemoryOfThatSize) {
  GuardedPages endsUnmapped(GuardedPages::BadPage::Unmapped);
  GuardedPages readOnlyThenUnmapped(GuardedPages::BadPage::Unmapped);
  readOnlyThenUnmapped.MakeGoodReadOnly();
  GuardedPages readOnlyAfterGood(GuardedPages::BadPage::ReadOnly);
  constexpr DWORD kSeen = 0xDA2A6773;  // 3.4 GiB
  constexpr DWORD kLargest = 0xFFFFFFFF;
  const BufferCase cases[] = {
      {"input running into an unmapped page", endsUnmapped.Good(), kSeen, out_.data(), 4},
      {"input on a read-only page, then an unmapped one", readOnlyThenUnmapped.Good(), kSeen, out_.data(), 4},
      {"input of the largest size running into an unmapped page", endsUnmapped.GoodTail(1), kLargest, out_.data(), 4},
      {"null input", nullptr, kLargest, out_.data(), 4},
      {"input at the top of the address space", reinterpret_cast<void*>(~uintptr_t{0} - 0xFFF), kLargest, out_.data(),
       4},
      {"output on a read-only page", in_.data(), 4, readOnlyAfterGood.Bad(), kSeen},
      {"both", readOnlyThenUnmapped.Good(), kSeen, readOnlyAfterGood.Bad(), kLargest},
  };
  HANDLE f = Open();
  const size_t peakBefore = PeakMemory();
  ExpectNoAccess(f, cases);
  EXPECT_LT(PeakMemory() - peakBefore, size_t{256} << 20) << "memory of the claimed size was made";
  EXPECT_EQ(device_->Calls(), 0);
  // Large buffers that are what they claim still go through.
  std::vector<uint8_t> in(1 << 20, 7), out(1 << 20);
  DWORD bytes = 0;
  EXPECT_TRUE(DeviceIoControl(f, kCode, in.data(), DWORD(in.size()), out.data(), DWORD(out.size()), &bytes, nullptr));
  EXPECT_EQ(bytes, in.size());
  EXPECT_EQ(out.back(), 8);
  CloseHandle(f);
}

TEST_F(DeviceIo, BadHandleOrMissingResultPlaceFailsWithoutTheDriver) {
  HANDLE f = Open();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Case {
    HANDLE handle;
    bool bytesPlace;
    DWORD error;
  } cases[] = {{INVALID_HANDLE_VALUE, true, 6}, {nullptr, true, 6}, {ev, true, 6}, {f, false, 87}};
  for (const Case& c : cases) {
    DWORD bytes = 0;
    SetLastError(0);
    EXPECT_FALSE(Issue(c.handle, nullptr, c.bytesPlace ? &bytes : nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(device_->Calls(), 0);
  CloseHandle(ev);
  CloseHandle(f);
}

TEST_F(DeviceIo, ConcurrentCompletionsCountOnlyTheFirst) {
  device_->keep = true;
  HANDLE f = Open();
  OVERLAPPED ov{};
  ASSERT_FALSE(Issue(f, &ov, nullptr));
  const winsim::IoRequestPtr r = device_->Kept().back();
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::atomic<DWORD> winningError{0};
  std::vector<testsupport::Thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const DWORD error = 1000 + i;
      if (r->Complete(false, error, 0)) {
        ++winners;
        winningError = error;
      }
    });
  }
  for (testsupport::Thread& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(f, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), winningError.load());
  CloseHandle(f);
}

// Threads closing one handle at once, a device file or another object, and
// others using the file meanwhile: one close succeeds and the rest find the
// handle gone; the driver sees one close, and a request meets an open file,
// an invalid handle or the abort of the close, never a file half closed.
TEST_F(DeviceIo, AHandleClosedByManyThreadsAtOnceIsClosedOnce) {
  constexpr int kThreads = 8;
  for (bool deviceFile : {true, false}) {
    SCOPED_TRACE(deviceFile ? "device file" : "event");
    const HANDLE h = deviceFile ? Open() : CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(h, deviceFile ? INVALID_HANDLE_VALUE : nullptr);
    const size_t closesBefore = device_->Closed().size();
    std::atomic<bool> go{false};
    std::atomic<int> closed{0}, requestsSeen{0};
    std::vector<DWORD> errors(kThreads, 0);
    std::vector<testsupport::Thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (i % 2 == 0 || !deviceFile) {
          if (CloseHandle(h)) {
            ++closed;
          } else {
            errors[size_t(i)] = GetLastError();
          }
          return;
        }
        std::array<uint8_t, 4> in{1, 2, 3, 4}, out{};
        DWORD bytes = 0;
        if (DeviceIoControl(h, kCode, in.data(), 4, out.data(), 4, &bytes, nullptr)) {
          ++requestsSeen;
        } else {
          errors[size_t(i)] = GetLastError();
        }
      });
    }
    go = true;
    for (testsupport::Thread& t : threads) t.join();
    EXPECT_EQ(closed.load(), 1);
    for (DWORD e : errors) EXPECT_TRUE(e == 0 || e == ERROR_INVALID_HANDLE || e == ERROR_OPERATION_ABORTED) << e;
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](DWORD e) { return e != 0; }) + closed.load() +
                  requestsSeen.load(),
              kThreads);
    EXPECT_EQ(device_->Closed().size() - closesBefore, deviceFile ? 1u : 0u);
    EXPECT_FALSE(CloseHandle(h));
  }
}

// A second close of a device file's handle while the first is still ending
// the file (here from the driver's own close) is a close of a closed handle:
// the first close succeeds, the second fails.
TEST_F(DeviceIo, ASecondCloseWhileTheFirstEndsTheFileFails) {
  HANDLE f = Open();
  BOOL second = TRUE;
  DWORD secondError = 0;
  device_->onClose = [&] {
    second = CloseHandle(f);
    secondError = GetLastError();
  };
  EXPECT_TRUE(CloseHandle(f));
  EXPECT_FALSE(second);
  EXPECT_EQ(secondError, 6u);
  EXPECT_EQ(device_->Closed().size(), 1u);
}

// Cancelling a file's I/O ends every request pending on that file, whoever
// issued it, and nothing of another file's; the driver's late answer
// changes nothing.
TEST_F(DeviceIo, CancelEndsThePendingRequestsOfItsFileOnly) {
  device_->keep = true;
  HANDLE f = Open();
  HANDLE g = Open();
  OVERLAPPED first{}, second{}, other{};
  ASSERT_FALSE(Issue(f, &first, nullptr));
  testsupport::Thread([&] { EXPECT_FALSE(Issue(f, &second, nullptr)); }).join();
  ASSERT_FALSE(Issue(g, &other, nullptr));

  EXPECT_TRUE(CancelIoEx(f, nullptr));
  for (OVERLAPPED* ov : {&first, &second}) {
    DWORD bytes = 0xDEAD;
    EXPECT_FALSE(GetOverlappedResult(f, ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), 995u);
  }
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(g, &other, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), 996u) << "another file's request was cancelled";
  const std::vector<winsim::IoRequestPtr> kept = device_->Kept();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_FALSE(TestDevice::Answer(kept[0]));
  EXPECT_FALSE(TestDevice::Answer(kept[1]));

  EXPECT_FALSE(CancelIoEx(f, nullptr));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_FOUND});
  ASSERT_TRUE(CloseHandle(g));
  ASSERT_TRUE(CloseHandle(f));
}

// A cancel that names a record ends only the request issued with it.
TEST_F(DeviceIo, CancelWithARecordEndsThatRequestOnly) {
  device_->keep = true;
  HANDLE f = Open();
  OVERLAPPED first{}, second{};
  ASSERT_FALSE(Issue(f, &first, nullptr));
  ASSERT_FALSE(Issue(f, &second, nullptr));

  EXPECT_TRUE(CancelIoEx(f, &second));
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(f, &second, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), 995u);
  EXPECT_FALSE(GetOverlappedResult(f, &first, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), 996u) << "the other request was cancelled too";
  EXPECT_FALSE(CancelIoEx(f, &second));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_FOUND});

  EXPECT_TRUE(CancelIoEx(f, &first));
  EXPECT_FALSE(GetOverlappedResult(f, &first, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), 995u);
  ASSERT_TRUE(CloseHandle(f));
}

#if defined(_WIN32)
// What the device layer imitates, on a request of the system's own: an
// overlapped read that stays pending on a pipe. The record shows the pending
// status until the data arrives; GetOverlappedResult without waiting answers
// ERROR_IO_INCOMPLETE, waits on the file when the record has no event, and
// reports a cancelled read with ERROR_OPERATION_ABORTED.
TEST(SystemPipe, PendingReadAsTheDeviceLayerImitatesIt) {
  const wchar_t* name = L"\\\\.\\pipe\\device-layer-reference";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 64, 64, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();

  for (bool withEvent : {true, false}) {
    SCOPED_TRACE(withEvent ? "record with an event" : "record without an event");
    OVERLAPPED ov{};
    ov.hEvent = withEvent ? CreateEventW(nullptr, TRUE, TRUE, nullptr) : nullptr;
    char in[4] = {};
    ASSERT_FALSE(ReadFile(server, in, sizeof in, nullptr, &ov));
    ASSERT_EQ(GetLastError(), 997u);
    EXPECT_EQ(ov.Internal, winsim::devices::kStatusPending);
    if (withEvent) {
      EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT) << "issuing resets the event";
    }
    DWORD bytes = 0xDEAD;
    EXPECT_FALSE(GetOverlappedResult(server, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), 996u);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, "abcd", 4, &written, nullptr));
    EXPECT_TRUE(GetOverlappedResult(server, &ov, &bytes, TRUE));
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(ov.Internal, 0u);
    if (withEvent) CloseHandle(ov.hEvent);
  }

  OVERLAPPED ov{};
  char in[4] = {};
  ASSERT_FALSE(ReadFile(server, in, sizeof in, nullptr, &ov));
  ASSERT_TRUE(CancelIo(server));
  DWORD bytes = 0xDEAD;
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), 995u);
  CloseHandle(client);
  CloseHandle(server);
}
#endif

}  // namespace
