// The loader's rule that the stand-in cannot show: inside the process-detach
// notification no thread can end, so a library must not wait there for a
// thread of its own; it ends such threads before, or does not wait for them.
#include "support/SharedLibrary.h"
#include "win32.h"

#include <gtest/gtest.h>

namespace {

using ProbeStart = BOOL (*)(DWORD*, DWORD);
using ProbeStop = DWORD (*)(DWORD);

// Long enough for a thread that is free to end; the wait that cannot succeed
// gives up after it.
constexpr DWORD kDetachTimeout = 500;

TEST(Loader, AThreadCannotEndWhileTheLibraryWaitsForItInItsDetach) {
  testsupport::SharedLibrary probe;
  ASSERT_TRUE(probe.Open("loader_probe.dll")) << testsupport::SharedLibrary::Error();
  DWORD detachWait = WAIT_FAILED;
  ASSERT_TRUE(reinterpret_cast<ProbeStart>(probe.Symbol("ProbeStart"))(&detachWait, kDetachTimeout));
  ASSERT_TRUE(probe.Close());
  EXPECT_EQ(detachWait, WAIT_TIMEOUT) << "the worker ended inside the detach notification";
}

TEST(Loader, AThreadEndedBeforeTheUnloadIsNoProblem) {
  testsupport::SharedLibrary probe;
  ASSERT_TRUE(probe.Open("loader_probe.dll")) << testsupport::SharedLibrary::Error();
  DWORD detachWait = WAIT_FAILED;
  ASSERT_TRUE(reinterpret_cast<ProbeStart>(probe.Symbol("ProbeStart"))(&detachWait, kDetachTimeout));
  EXPECT_EQ(reinterpret_cast<ProbeStop>(probe.Symbol("ProbeStop"))(INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(probe.Close());
  EXPECT_EQ(detachWait, WAIT_OBJECT_0);
}

}  // namespace
