// Start-up and shut-down routines that no export reaches: they run once,
// from the library's entry, so they are called here directly.
#include <gtest/gtest.h>

#include "veyra/CoreExports.h"
#include "sim/analog/AnalogBoard.h"
#if !defined(_WIN32)
#  include "platform/posix/WinSim.h"
#endif

namespace {

#if !defined(_WIN32)
// Both need the system version set by the stand-in.
TEST(Startup, OperatingSystemClass) {
  const struct {
    DWORD platform, major, minor;
    uint8_t osClass;
  } cases[] = {
      {0, 3, 10, 1},  {1, 4, 0, 1},  {1, 4, 9, 1},  {1, 4, 10, 2}, {1, 4, 90, 2}, {2, 4, 0, 3},
      {2, 4, 99, 3},  {2, 5, 0, 4},  {2, 5, 2, 4},  {2, 6, 0, 5},  {2, 10, 0, 5}, {3, 10, 0, 0},
  };
  for (const auto& c : cases) {
    winsim::SetVersion(c.platform, c.major, c.minor);
    EXPECT_EQ(veyra::DetectOSClass(), c.osClass) << c.platform << " " << c.major << "." << c.minor;
  }
}

// A system of class 0 must not make start-up look like it never ran.
TEST(Startup, RunsOnceAlsoOnAnUnknownSystem) {
  sim::AnalogBus::Reset();
  sim::AnalogBoard& board = sim::AnalogBus::Add({.deviceId = 0x805C});
  winsim::SetVersion(7, 1, 0);
  ASSERT_EQ(veyra::DetectOSClass(), 0);
  const size_t baseline = winsim::OpenHandleCount();

  veyra::InitializeLibrary();
  veyra::InitializeLibrary();
  EXPECT_EQ(veyra::DeviceData.size(), 1u);
  EXPECT_EQ(board.Log().front().code, sim::IoctlGetDeviceID);
  EXPECT_EQ(board.Log().size(), 2u) << "the device was identified twice";
  EXPECT_EQ(board.OpenHandles(), 1u);

  // Shut-down closes the device, the three mutexes and the event that the
  // requests of discovery left idle, then drops the table.
  EXPECT_EQ(winsim::OpenHandleCount(), baseline + 5);
  veyra::ProcessDetach();
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);
  EXPECT_EQ(board.OpenHandles(), 0u);
  EXPECT_TRUE(veyra::DeviceData.empty());
}
#endif

TEST(Startup, CloseAndInvalidate) {
  HANDLE none = INVALID_HANDLE_VALUE;
  SetLastError(0xBEEF);
  EXPECT_EQ(veyra::CloseAndInvalidate(none), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 0xBEEFu) << "CloseHandle was called on -1";

  const size_t baseline = winsim::OpenHandleCount();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(winsim::OpenHandleCount(), baseline + 1);
  EXPECT_EQ(veyra::CloseAndInvalidate(event), DWORD(TRUE));
  EXPECT_EQ(event, INVALID_HANDLE_VALUE);
  EXPECT_EQ(winsim::OpenHandleCount(), baseline);
}

}  // namespace
