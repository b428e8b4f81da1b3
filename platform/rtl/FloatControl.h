// The floating-point environment of a computation that must not depend on
// the calling thread's: the SSE rounding mode for double arithmetic, and the
// x87 precision and rounding for arithmetic in the extended format.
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

#include <cstdint>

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

// Arithmetic in the x87 extended format (long double on every build here:
// x86-64 and i686, Linux and mingw), for results that a caller relies on bit
// for bit in that format. The x87 rounds every operation to the precision
// field of its control word, which the caller or the system chose: 64-bit
// Windows sets 53 bits for every thread, and a client may leave any
// precision or rounding behind. This scope sets 64-bit precision and
// round-to-nearest, with every exception masked so that the computation
// cannot trap, and gives the caller its own control word back. The exception
// flags the computation raises stay raised, as for any other computation of
// the thread. The control word is loaded only when it differs.
class ExtendedPrecisionScope {
 public:
  ExtendedPrecisionScope() noexcept {
    __asm__ volatile("fnstcw %0" : "=m"(callers_));
    wanted_ = uint16_t((callers_ & ~kManagedFields) | kExtendedToNearestMasked);
    if (wanted_ != callers_) __asm__ volatile("fldcw %0" : : "m"(wanted_) : "memory");
  }
  ~ExtendedPrecisionScope() {
    if (wanted_ != callers_) __asm__ volatile("fldcw %0" : : "m"(callers_) : "memory");
  }
  ExtendedPrecisionScope(const ExtendedPrecisionScope&) = delete;
  ExtendedPrecisionScope& operator=(const ExtendedPrecisionScope&) = delete;

  // As RoundToNearestScope::Pin: a computation takes its inputs through Pin
  // once the scope has begun and gives its result through Pin before the
  // scope ends, so that the compiler neither moves the arithmetic across the
  // control word's changes nor works it out itself. The double result is
  // pinned after its rounding from the extended format, which the x87 does
  // under the scope's rounding too.
  static long double Pin(long double value) noexcept {
    __asm__ volatile("" : "+t"(value));
    return value;
  }
  static double Pin(double value) noexcept { return RoundToNearestScope::Pin(value); }

 private:
  // Exception masks (bits 0-5), precision (bits 8-9), rounding (bits 10-11).
  static constexpr uint16_t kManagedFields = 0x0F3F;
  static constexpr uint16_t kExtendedToNearestMasked = 0x033F;

  uint16_t callers_;
  uint16_t wanted_;
};

}  // namespace rtl
