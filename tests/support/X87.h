// What the x87 of the machine running the tests does, found by a known answer
// at start-up, before any test changes the control word.
//
// The 32-bit test build runs under a user-mode emulator whose x87 rounds a
// double to the precision-control setting as it loads it (QEMU issue 984);
// the processor rounds only arithmetic results. Under a client's 24-bit
// setting every double that passes through the x87 is then cut to 24 bits,
// in the library as much as in a test's reference, which no code of ours can
// prevent. Tests that meet this skip with kX87RoundsLoadsReason.
#pragma once

#include <fpu_control.h>

#include <cstdint>

namespace veyratest {

// Loads 1 + 2^-52 into the x87 at 24-bit precision and stores it back; an
// exact load gives the same bits back.
inline bool X87LoadsDoublesExactlyAtSinglePrecision() {
  const uint64_t onePlusUlp = 0x3FF0000000000001;
  uint64_t stored = 0;
  fpu_control_t original;
  _FPU_GETCW(original);
  fpu_control_t single = (original & ~_FPU_EXTENDED) | _FPU_SINGLE;
  _FPU_SETCW(single);
  asm volatile("fldl %1\n\tfstpl %0" : "=m"(stored) : "m"(onePlusUlp));
  _FPU_SETCW(original);
  return stored == onePlusUlp;
}

inline const bool kX87RoundsLoads = !X87LoadsDoublesExactlyAtSinglePrecision();

inline constexpr const char* kX87RoundsLoadsReason =
    "this x87 rounds doubles as it loads them at 24-bit precision (an emulator fault, QEMU issue 984)";

}  // namespace veyratest
