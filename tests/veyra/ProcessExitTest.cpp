// Shut-down in every order the loader may choose. An explicit unload is
// covered by every client test; here the process ends with the library still
// loaded, once loaded by the client and once linked at load time. On Linux the
// C++ runtime destroys the library's static objects before the loader runs
// its shut-down then, so that shut-down must not depend on them; the
// sanitizer build sees any use of freed memory.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/analog/AnalogBoard.h"
#include "tests/support/SharedLibrary.h"
#include "veyra.h"

namespace {

#if defined(VEYRA_LIBRARY_PATH)
// The client loads the library and leaves without unloading it, as a script
// host or a plug-in host may.
TEST(ProcessExit, WithTheLibraryLoadedByTheClient) {
  // The child is forked, not started afresh: user-mode emulation cannot
  // start a program of its own architecture again. No other thread runs yet.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        sim::AnalogBus::Reset();
        sim::AnalogBus::Add({.deviceId = 0x1100});
        sim::AnalogBus::Add({.deviceId = 0x805A, .registerMapId = 0x00010000});
        auto* library = new testsupport::SharedLibrary;
        if (!library->Open(VEYRA_LIBRARY_PATH)) std::_Exit(2);
        const auto in32 = reinterpret_cast<decltype(&PIO_In32)>(library->Symbol("PIO_In32"));
        if (in32 == nullptr || in32(1, 0x0C) != 10'000'000) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#else
// The program is linked to the library, which started with the process on the
// simulator's default boards; it shuts down when the process ends, after this
// test and the test runner.
TEST(ProcessExit, WithTheLibraryLinkedAtLoadTime) {
  EXPECT_EQ(PIO_In32(0, 0x0C), 10'000'000u);
  EXPECT_EQ(PIO_In32(1, 0x0C), 10'000'000u);
}
#endif

}  // namespace
