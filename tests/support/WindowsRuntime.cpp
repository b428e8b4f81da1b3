// Linked into every test program of the Windows build. Runtimes keep kernel
// objects made on first use for as long as the thread or the process lives:
// the threads runtime an event and a thread handle once a thread asks for its
// own identity (any wait on a condition variable does), and one more object
// once the process has started its first thread; GoogleTest a thread handle
// once a thread first uses its thread-local state (a scoped trace, a failure
// or a skip does); the system the debug-output mutex once anything was
// written there (GoogleTest writes every failure and skip). The main thread
// makes them all before any test runs, so that these one-time allocations
// never show in a test's handle count.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <windows.h>

#include <thread>

namespace {

class WarmUp : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)pthread_self();
    SCOPED_TRACE("per-thread state of the test runner");
    ::testing::TestPartResultArray ignored;
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &ignored);
    OutputDebugStringA("");
    std::thread([] {}).join();
  }
};

[[maybe_unused]] ::testing::Environment* const kWarmUp = ::testing::AddGlobalTestEnvironment(new WarmUp);

}  // namespace
