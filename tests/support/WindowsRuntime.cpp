// Linked into every test program of the Windows build. Two runtimes keep
// per-thread objects for the life of the thread, made on first use: the
// threads runtime an event and a thread handle once a thread asks for its own
// identity (any wait on a condition variable does), and GoogleTest a thread
// handle once a thread first uses its thread-local state (a scoped trace
// does). The main thread makes both before any test runs, so that these
// one-time allocations never show in a test's handle count.
#include <gtest/gtest.h>
#include <pthread.h>

namespace {

class WarmUp : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)pthread_self();
    SCOPED_TRACE("per-thread state of the test runner");
  }
};

[[maybe_unused]] ::testing::Environment* const kWarmUp = ::testing::AddGlobalTestEnvironment(new WarmUp);

}  // namespace
