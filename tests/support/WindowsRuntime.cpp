// Linked into every test program of the Windows build. Two runtimes keep
// per-thread objects for the life of the thread, made on first use: the
// threads runtime an event and a thread handle once a thread asks for its own
// identity (any wait on a condition variable does), and GoogleTest a thread
// handle once a thread first uses its thread-local state (a scoped trace, a
// failure or a skip does); and the system keeps the debug-output mutex open
// once anything was written there (GoogleTest writes every failure and skip). The main thread makes both before any test runs, so that these
// one-time allocations never show in a test's handle count.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <windows.h>

#include <thread>
#include <windows.h>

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
