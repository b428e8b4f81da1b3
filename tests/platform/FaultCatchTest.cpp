// Calls that catch processor faults, with real faults: a write to address 0
// and to a page that is not there, an illegal instruction, an integer
// division by zero.
#include "tests/platform/PlatformTestSupport.h"
#include "platform/rtl/FaultCatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#if !defined(_WIN32)
#  include <signal.h>
#endif

using platform_test::GuardedPages;

namespace {

// What a body did, and where it writes.
// Steps are volatile so that none is moved across the faulting instruction.
struct Body {
  volatile int steps = 0;
  char* target = nullptr;

  void Step() { steps = steps + 1; }
};

volatile int sink;
volatile int zero = 0;

// The faulting bodies are kept from the sanitizers' checks, which would stop
// the process before the processor faults.
[[gnu::no_sanitize_undefined]] void WriteToTarget(void* p) {
  auto* run = static_cast<Body*>(p);
  run->Step();
  *reinterpret_cast<volatile char*>(run->target) = 1;
  run->Step();
}

void IllegalInstruction(void* p) {
  auto* run = static_cast<Body*>(p);
  run->Step();
  __builtin_trap();
}

[[gnu::no_sanitize_undefined]] void DivideByZero(void* p) {
  auto* run = static_cast<Body*>(p);
  run->Step();
  sink = run->steps / zero;
  run->Step();
}

void Throw(void*) { throw std::runtime_error("thrown by the body"); }

struct Fault {
  const char* what;
  void (*body)(void*);
  bool toAddressZero;
};
const Fault kFaults[] = {
    {"write to address 0", WriteToTarget, true},
    {"write to a page that is not there", WriteToTarget, false},
    {"illegal instruction", IllegalInstruction, false},
    {"integer division by zero", DivideByZero, false},
};

// Each fault ends its body where it happens, twice over; then a body that
// does not fault runs to its end.
TEST(FaultCatch, FaultEndsTheBodyAndTheThreadGoesOn) {
  GuardedPages pages(GuardedPages::BadPage::Unmapped);
  for (const Fault& fault : kFaults) {
    for (int round = 0; round < 2; ++round) {
      Body run{0, fault.toAddressZero ? nullptr : pages.Bad()};
      EXPECT_FALSE(rtl::CallCatchingFaults(fault.body, &run)) << fault.what << ", round " << round;
      EXPECT_EQ(run.steps, 1) << fault.what << ", round " << round;
    }
  }
  Body run{0, pages.Good()};
  EXPECT_TRUE(rtl::CallCatchingFaults(WriteToTarget, &run));
  EXPECT_EQ(run.steps, 2);
  EXPECT_EQ(*pages.Good(), 1);
}

// A C++ exception is the caller's to catch, and leaves a thread that can
// catch faults again.
TEST(FaultCatch, ExceptionGoesOnToTheCaller) {
  EXPECT_THROW(rtl::CallCatchingFaults(Throw, nullptr), std::runtime_error);
  Body run;
  EXPECT_FALSE(rtl::CallCatchingFaults(WriteToTarget, &run));
}

// A fault inside an inner call returns there; the outer body goes on.
TEST(FaultCatch, NestedFaultReturnsToTheInnermostCall) {
  struct Outer {
    bool inner = true;
    int steps = 0;
  } outer;
  EXPECT_TRUE(rtl::CallCatchingFaults(
      [](void* p) {
        auto* o = static_cast<Outer*>(p);
        Body run;
        o->inner = rtl::CallCatchingFaults(WriteToTarget, &run);
        ++o->steps;
      },
      &outer));
  EXPECT_FALSE(outer.inner);
  EXPECT_EQ(outer.steps, 1);
}

// Withdrawn, the handler leaves what was there before it; a later call puts
// it back.
TEST(FaultCatch, ReleaseRestoresThePreviousHandlerAndACallInstallsAgain) {
#if !defined(_WIN32)
  rtl::ReleaseFaultCatching();
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &before), 0);
  Body run;
  EXPECT_FALSE(rtl::CallCatchingFaults(WriteToTarget, &run));
  struct sigaction during;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &during), 0);
  EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
  rtl::ReleaseFaultCatching();
  struct sigaction after;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &after), 0);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
#endif
  rtl::ReleaseFaultCatching();
  Body again;
  EXPECT_FALSE(rtl::CallCatchingFaults(WriteToTarget, &again));
  EXPECT_EQ(again.steps, 1);
}

[[gnu::no_sanitize_undefined]] void FaultHere() {
  Body run;
  WriteToTarget(&run);
}

void FaultOnAnotherThread(void*) {
  std::thread other(FaultHere);
  other.join();
}

// A fault outside any call still ends the process: on another thread while
// this one is inside a call, and on this thread after a call that faulted or
// threw. One process each: a death under the sanitizers takes seconds.
struct OutsideFault {
  const char* name;
  void (*run)();
};
void PrintTo(const OutsideFault& fault, std::ostream* os) { *os << fault.name; }

class FaultCatchDeathTest : public ::testing::TestWithParam<OutsideFault> {};

TEST_P(FaultCatchDeathTest, FaultOutsideACallIsNotSwallowed) {
#if defined(_WIN32)
  GTEST_SKIP() << "a test process that faults brings up the system's crash handling";
#else
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(GetParam().run(), "");
#endif
}

const OutsideFault OutsideFaults[] = {
    {"OnAnotherThreadDuringACall", [] { rtl::CallCatchingFaults(FaultOnAnotherThread, nullptr); }},
    {"AfterACallThatFaulted",
     [] {
       Body run;
       rtl::CallCatchingFaults(WriteToTarget, &run);
       FaultHere();
     }},
    {"AfterACallThatThrew",
     [] {
       try {
         rtl::CallCatchingFaults(Throw, nullptr);
       } catch (const std::runtime_error&) {
       }
       FaultHere();
     }},
};

INSTANTIATE_TEST_SUITE_P(Outside, FaultCatchDeathTest, ::testing::ValuesIn(OutsideFaults),
                         [](const ::testing::TestParamInfo<OutsideFault>& info) { return info.param.name; });

}  // namespace
