// The loader's rule that the stand-in cannot show: inside the process-detach
// notification no thread can end, so a library must not wait there for a
// thread of its own; it ends such threads before, or does not wait for them.
#include "tests/support/SharedLibrary.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

namespace {

using ProbeStart = BOOL (*)(LPTHREAD_START_ROUTINE, HANDLE, DWORD*, DWORD, DWORD*);
using ProbeStop = DWORD (*)(DWORD);

// Long enough for a thread that is free to end; the wait that cannot succeed
// gives up after it.
constexpr DWORD kDetachTimeout = 500;

DWORD WINAPI Work(LPVOID stop) {
  WaitForSingleObject(stop, INFINITE);
  return 0;
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(probe_.Open("loader_probe.dll")) << testsupport::SharedLibrary::Error();
    DWORD id = 0;
    ASSERT_TRUE(reinterpret_cast<ProbeStart>(probe_.Symbol("ProbeStart"))(&Work, stop_, &detachWait_,
                                                                           kDetachTimeout, &id));
    worker_ = OpenThread(SYNCHRONIZE, FALSE, id);
    ASSERT_NE(worker_, nullptr);
  }
  void TearDown() override {
    // Whatever the library's detach did, the worker ends once it is over.
    if (worker_ != nullptr) {
      EXPECT_EQ(WaitForSingleObject(worker_, INFINITE), WAIT_OBJECT_0);
      CloseHandle(worker_);
    }
    CloseHandle(stop_);
  }

  testsupport::SharedLibrary probe_;
  HANDLE stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE worker_ = nullptr;
  DWORD detachWait_ = WAIT_FAILED;
};

TEST_F(Loader, AThreadCannotEndWhileTheLibraryWaitsForItInItsDetach) {
  ASSERT_TRUE(probe_.Close());
  EXPECT_EQ(detachWait_, WAIT_TIMEOUT) << "the worker ended inside the detach notification";
}

TEST_F(Loader, AThreadEndedBeforeTheUnloadIsNoProblem) {
  EXPECT_EQ(reinterpret_cast<ProbeStop>(probe_.Symbol("ProbeStop"))(INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(probe_.Close());
  EXPECT_EQ(detachWait_, WAIT_OBJECT_0);
}

}  // namespace
