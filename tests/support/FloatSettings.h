// The floating-point settings a client may leave behind when it calls the
// library, for tests that prove a result does not depend on them.
//
// A test sets both units of every x86 build: the x87 control word (precision
// and rounding) and the SSE rounding mode in MXCSR. The x87 word is loaded
// directly, as a client's own code or runtime may do: on 64-bit Windows
// _control87 cannot change the precision, and the library must not depend on
// it there either.
#pragma once

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstdio>

namespace floattest {

// Fields of the x87 control word: precision (bits 8-9) and rounding (bits
// 10-11); MXCSR's rounding is bits 13-14, its exception flags bits 0-5.
enum Precision : uint16_t { Single = 0x000, Double = 0x200, Extended = 0x300 };
enum Rounding : uint16_t { Nearest = 0, Down = 1, Up = 2, TowardZero = 3 };
constexpr uint16_t X87PrecisionAndRounding = 0x0F00;
constexpr uint32_t MxcsrRounding = 0x6000;
constexpr uint32_t MxcsrFlags = 0x003F;

struct Settings {
  uint16_t x87;
  uint32_t mxcsr;
};

inline Settings Current() {
  Settings s;
  __asm__ volatile("fnstcw %0" : "=m"(s.x87));
  s.mxcsr = _mm_getcsr();
  return s;
}

inline void Apply(const Settings& s) {
  __asm__ volatile("fldcw %0" : : "m"(s.x87));
  _mm_setcsr(s.mxcsr);
}

// Every rounding mode, on both units, with x87 precisions that would show if
// the x87 took part: 24 bits spoils nearly every result, 64 bits (the
// default of many 32-bit runtimes) rounds a double quotient twice even to
// nearest, and 53 bits alone would pass.
struct Hostile {
  const char* name;
  Precision precision;
  Rounding rounding;
};
constexpr Hostile HostileSettings[] = {
    {"24-bit x87, rounding up", Single, Up},
    {"64-bit x87, rounding to nearest", Extended, Nearest},
    {"64-bit x87, rounding up", Extended, Up},
    {"64-bit x87, rounding down", Extended, Down},
    {"53-bit x87, rounding toward zero", Double, TowardZero},
};

// On 32-bit x86 a double result comes back in st(0). Processors load and
// store it unchanged at any precision setting, but the user-mode emulator
// that runs the 32-bit Linux tests rounds x87 loads to the precision setting
// too, so at 24 bits every double returned would lose its low bits under
// emulation alone, which no code of ours can prevent. A known answer tells:
// 1 + 2^-52 loaded and stored back at 24-bit precision.
inline bool X87RoundsLoads() {
  static const bool rounds = [] {
    const Settings original = Current();
    Settings single = original;
    single.x87 = uint16_t((single.x87 & ~X87PrecisionAndRounding) | Single);
    const uint64_t onePlusUlp = 0x3FF0000000000001;
    uint64_t stored = 0;
    Apply(single);
#if defined(__i386__)
    __asm__ volatile("fldl %1\n\tfstpl %0" : "=m"(stored) : "m"(onePlusUlp));
#else
    stored = onePlusUlp;  // doubles never pass through the x87 on 64-bit x86
#endif
    Apply(original);
    return stored != onePlusUlp;
  }();
  return rounds;
}

// Runs body() under each hostile setting, on both units, and checks that the
// calls gave the caller's settings back unchanged (exception flags the
// arithmetic raised aside). The test's own settings are restored after each.
template <typename Body>
void UnderEachHostileSetting(Body body) {
  const Settings original = Current();
  for (const Hostile& h : HostileSettings) {
    if (h.precision == Single && X87RoundsLoads()) {
      std::fprintf(stderr, "not tested: %s, since this x87 rounds doubles as it loads them (an emulator fault)\n",
                   h.name);
      continue;
    }
    SCOPED_TRACE(h.name);
    Settings hostile = original;
    hostile.x87 = uint16_t((hostile.x87 & ~X87PrecisionAndRounding) | h.precision | (h.rounding << 10));
    hostile.mxcsr = (hostile.mxcsr & ~MxcsrRounding) | (uint32_t(h.rounding) << 13);
    Apply(hostile);
    body();
    const Settings after = Current();
    Apply(original);
    EXPECT_EQ(after.x87, hostile.x87);
    EXPECT_EQ(after.mxcsr & ~MxcsrFlags, hostile.mxcsr & ~MxcsrFlags);
  }
}

}  // namespace floattest
