// The floating-point environment of a computation that must not depend on
// the calling thread's.
//
// Client programs leave the floating-point control words as they please: a
// graphics library may leave the x87 at 24-bit precision, a numeric library
// may change the rounding mode. Results the library promises bit for bit
// (volts rounded once, halves rounded to even) are computed in double on the
// SSE unit on every build, the 32-bit ones included, so the x87 precision
// and rounding take no part in them; the SSE rounding mode (MXCSR) does, and
// this scope makes it round-to-nearest.
//
// The volts of every acquired sample are computed inside it, so when the
// caller already rounds to nearest (the usual case) it costs two additions,
// which tell the rounding mode by their results; reading MXCSR would cost
// several times more. Only otherwise does it set the mode, and give the
// caller back its own afterwards. The exception flags the computation raises
// stay raised, as for any other computation of the thread.
#pragma once

#include <xmmintrin.h>

// On 32-bit x86 the compiler does double arithmetic on the x87 unless told
// otherwise, where a quotient is rounded twice and the precision is the
// caller's: the results would differ from the 64-bit builds'.
#if !defined(__SSE2_MATH__)
#  error "double arithmetic must run on SSE2: compile 32-bit x86 with -msse2 -mfpmath=sse"
#endif

namespace rtl {

class RoundToNearestScope {
 public:
  RoundToNearestScope() noexcept : callers_(RoundsToNearest() ? kToNearest : _mm_getcsr() & kRoundingField) {
    if (callers_ != kToNearest) _mm_setcsr((_mm_getcsr() & ~kRoundingField) | kToNearest);
  }
  ~RoundToNearestScope() {
    if (callers_ != kToNearest) _mm_setcsr((_mm_getcsr() & ~kRoundingField) | callers_);
  }
  RoundToNearestScope(const RoundToNearestScope&) = delete;
  RoundToNearestScope& operator=(const RoundToNearestScope&) = delete;

  // The compiler does not know that arithmetic depends on MXCSR, and could
  // move a computation across the scope's changes of it, or work it out
  // itself at round-to-nearest. A computation takes its inputs through Pin
  // once the scope has begun, and gives its result through Pin before the
  // scope ends: each Pin stays where it is among the scope's changes, and
  // the arithmetic must follow the one and precede the other. It costs no
  // instruction.
  static double Pin(double value) noexcept {
    __asm__ volatile("" : "+x"(value));
    return value;
  }

 private:
  static constexpr unsigned kRoundingField = 0x6000;  // MXCSR bits 13-14
  static constexpr unsigned kToNearest = 0x0000;

  // 1 and -1, each moved 3/4 of a last place away from 0: to nearest, both
  // move a whole last place. Rounding up leaves -1 where it was, rounding
  // down and toward zero leave 1.
  static bool RoundsToNearest() noexcept {
    return Pin(1.0) + 0x1.8p-53 == 1 + 0x1p-52 && Pin(-1.0) - 0x1.8p-53 == -1 - 0x1p-52;
  }

  unsigned callers_;  // the caller's rounding field, where it is not to nearest
};

}  // namespace rtl
