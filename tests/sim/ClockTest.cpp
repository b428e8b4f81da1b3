// The simulated machine's clock: its modes, and the stand-in's performance
// counter, which reads it.
#include "sim/analog/AnalogBoard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace simclock = winsim::clock;

namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { sim::AnalogBus::Reset(); }
};

TEST_F(ClockTest, VirtualTimeStandsStillUntilAdvancedAndResumesFromThereInRealTime) {
  EXPECT_FALSE(simclock::IsVirtual()) << "real time is the default";
  EXPECT_EQ(simclock::Frequency(), 10'000'000);
  simclock::SetVirtual();
  const int64_t frozen = simclock::Now();
  EXPECT_EQ(simclock::Now(), frozen);
  simclock::Advance(123);
  EXPECT_EQ(simclock::Now(), frozen + 123);
  simclock::AdvanceMicroseconds(5);
  EXPECT_EQ(simclock::Now(), frozen + 173);
  EXPECT_THROW(simclock::Advance(-1), std::invalid_argument);
  // An hour ahead of the wall clock: real time must go on from there.
  simclock::AdvanceMicroseconds(3'600'000'000LL);

  simclock::SetRealTime(1000.0);
  const int64_t resumed = simclock::Now();
  EXPECT_GE(resumed, frozen + 173 + 36'000'000'000LL) << "time went back across the mode change";
  EXPECT_THROW(simclock::Advance(1), std::logic_error);
  EXPECT_THROW(simclock::SetRealTime(0.0), std::invalid_argument);
  // Going virtual again continues from where real time got to.
  simclock::SetVirtual();
  EXPECT_GE(simclock::Now(), resumed);
}

TEST_F(ClockTest, BusResetReturnsToRealTimeAtSpeedOne) {
  simclock::SetVirtual();
  const int64_t frozen = simclock::Now();
  sim::AnalogBus::Reset();
  EXPECT_FALSE(simclock::IsVirtual());
  EXPECT_GE(simclock::Now(), frozen);
}

#if !defined(_WIN32)
// On Linux the stand-in's performance counter is the clock; on Windows the
// system's own counter serves the libraries.
TEST_F(ClockTest, PerformanceCounterReadsTheClock) {
  simclock::SetVirtual();
  LARGE_INTEGER frequency{}, a{}, b{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, simclock::Frequency());
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  EXPECT_EQ(a.QuadPart, simclock::Now());
  simclock::Advance(4321);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_EQ(b.QuadPart - a.QuadPart, 4321);
}
#endif

}  // namespace
