// The fault guard's calls, made of the checked copies that each system's
// half provides (FaultGuardWin32.cpp, FaultGuardPosix.cpp).
#include "platform/rtl/FaultGuard.h"

namespace rtl {

using guard::Copy;
using guard::CopyAndProbe;
using guard::Direction;
using guard::Probe;
using guard::ProbeReadable;

bool GuardedReadAndProbe(void* dst, const void* callerSrc, std::size_t n, void* callerProbe,
                         std::size_t m) noexcept {
  return (n == 0 && m == 0) || CopyAndProbe(dst, callerSrc, n, callerProbe, m);
}

bool GuardedProbe(void* callerRecord, std::size_t n) noexcept { return n == 0 || Probe(callerRecord, n); }
bool GuardedProbeRead(const void* callerSrc, std::size_t n) noexcept { return n == 0 || ProbeReadable(callerSrc, n); }

bool GuardedWrite(void* callerDst, const void* src, std::size_t n) noexcept {
  return n == 0 || Copy(callerDst, src, n, Direction::kToCaller);
}

bool GuardedRead(void* dst, const void* callerSrc, std::size_t n) noexcept {
  return n == 0 || Copy(dst, callerSrc, n, Direction::kFromCaller);
}

bool GuardedZero(void* callerDst, std::size_t n) noexcept {
  // Copied from a block of zeros, a step at a time, under the same checks as
  // any other write to a caller.
  static constexpr char kZeros[16384] = {};
  auto* d = static_cast<char*>(callerDst);
  while (n > 0) {
    const std::size_t step = n < sizeof kZeros ? n : sizeof kZeros;
    if (!Copy(d, kZeros, step, Direction::kToCaller)) return false;
    d += step;
    n -= step;
  }
  return true;
}

}  // namespace rtl
