// The raw sample word: range codes, volts and the split into the data calls'
// destinations.
#include "veyra/ADCExports.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "tests/support/FloatSettings.h"

namespace {

using veyra::TRawSample;

uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

constexpr uint64_t NaNBits = 0xFFF8000000000000;

// num / den rounded once to the nearest double, ties to even, in integer
// arithmetic, so no floating-point rounding takes part before the last step.
// Long division one bit at a time gives a quotient of at least 55 bits, and
// the remainder says whether anything lies beyond them.
double RoundedQuotient(int64_t num, uint64_t den) {
  if (num == 0) return 0.0;
  const uint64_t a = num < 0 ? 0 - uint64_t(num) : uint64_t(num);
  uint64_t q = a / den;
  uint64_t r = a % den;
  int fractionBits = 0;
  while (std::bit_width(q) < 55) {
    // 2r may pass 64 bits; the wrapped difference is still 2r - den.
    const bool carry = (r >> 63) != 0;
    r <<= 1;
    const bool bit = carry || r >= den;
    if (bit) r -= den;
    q = (q << 1) | uint64_t(bit);
    ++fractionBits;
  }
  const bool inexact = r != 0;
  const int drop = std::bit_width(q) - 53;
  uint64_t mantissa = q >> drop;
  const uint64_t rest = q & ((uint64_t(1) << drop) - 1);
  const uint64_t half = uint64_t(1) << (drop - 1);
  if (rest > half || (rest == half && (inexact || (mantissa & 1) != 0))) ++mantissa;
  const double magnitude = std::ldexp(double(mantissa), drop - fractionBits);
  return num < 0 ? -magnitude : magnitude;
}

TEST(AdcConversion, VoltsOfEdgeWords) {
  const struct {
    TRawSample word;
    uint64_t volts;
  } cases[] = {
      {0x00007FFF, Bits(24.57525)},   {0x00008000, Bits(-24.576)},
      {0x00017FFF, Bits(10.2396875)}, {0x00070001, Bits(0.000625)},
      {0x00258001, Bits(-0.63998046875)},
      {0x00F8FFFF, Bits(-0.00075)},  // bits 19-23 set: still range index 0
      {0x00060001, NaNBits},          // index 6 is no range
      {0x80000000, NaNBits},          {0x80010001, NaNBits},  // no sample, whatever else is set
      {0x00000000, Bits(0.0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Bits(veyra::RawToVolts(c.word)), c.volts) << std::hex << "word 0x" << c.word;
  EXPECT_EQ(Bits(veyra::RawToVolts(veyra::RawNoSample)), NaNBits);
}

constexpr struct {
  uint32_t index;
  int64_t fullScaleMicrovolts;
} Ranges[] = {{0, 24576000}, {1, 10240000}, {2, 5120000}, {3, 2560000}, {4, 1280000}, {5, 640000}, {7, 20480000}};

// The bits of the reference volts, by entry of Ranges, then by count + 32768.
using ExactVolts = std::vector<std::vector<uint64_t>>;

// The step rounded to a 64-bit mantissa, the product rounded to 64 bits and
// then to double, never differs from the exact volts rounded once: each exact
// value count * fullScale / 32768 has at most 5^3 in its denominator, so it
// lies at least 1/250 of a double's last place away from any halfway point,
// while the two extended roundings move it by less than 1/1000 of one. So the
// reference is the exact quotient, rounded once. A product formed in double
// misses it by one last place for about a quarter of the counts; the test
// checks that it still tells the two apart.
//
// The reference ends in floating-point conversions, which 32-bit x86 does on
// the x87, so it is computed under the test's own settings, never a
// hostile caller's.
ExactVolts ExactVoltsOfEveryCount() {
  constexpr uint64_t MicrovoltsPerVoltTimes32768 = 32768ull * 1000000;
  ExactVolts exact;
  for (const auto& r : Ranges) {
    const double doubleStep = double(r.fullScaleMicrovolts) / 1e6 / 32768;
    int doubleProductMisses = 0;
    std::vector<uint64_t>& bits = exact.emplace_back(65536);
    for (int32_t count = -32768; count <= 32767; ++count) {
      bits[count + 32768] = Bits(RoundedQuotient(count * r.fullScaleMicrovolts, MicrovoltsPerVoltTimes32768));
      if (Bits(count * doubleStep) != bits[count + 32768]) ++doubleProductMisses;
    }
    EXPECT_GT(doubleProductMisses, 0) << "range " << r.index << ": a double product would pass unnoticed";
  }
  return exact;
}

void ExpectExactVoltsOfEveryCount(const ExactVolts& exact) {
  for (size_t i = 0; i < std::size(Ranges); ++i) {
    const uint32_t index = Ranges[i].index;
    int mismatches = 0;
    for (int32_t count = -32768; count <= 32767; ++count) {
      // Vary the bits that carry no range index or sample flag: they must not matter.
      const uint32_t ignored = (uint32_t(count) * 0x9E3779B1u) & 0x7FF80000u;
      const TRawSample word = ignored | (index << 16) | (uint32_t(count) & 0xFFFF);
      const uint64_t expected = exact[i][count + 32768];
      const double got = veyra::RawToVolts(word);
      if (Bits(got) != expected && mismatches++ < 5)
        ADD_FAILURE() << "range " << index << " count " << count << ": " << std::hexfloat << got << " instead of "
                      << std::bit_cast<double>(expected);
    }
    EXPECT_EQ(mismatches, 0) << "range " << index;
  }
}

TEST(AdcConversion, VoltsOfEveryCountAtEveryRange) { ExpectExactVoltsOfEveryCount(ExactVoltsOfEveryCount()); }

// A client may leave the x87 at any precision and either unit's rounding
// mode anywhere; the volts are the same, and the client gets its settings
// back.
TEST(AdcConversion, VoltsDoNotDependOnTheCallersFloatingPointSettings) {
  const ExactVolts exact = ExactVoltsOfEveryCount();
  floattest::UnderEachHostileSetting([&] { ExpectExactVoltsOfEveryCount(exact); });
}

TEST(AdcConversion, NormalizeADCRangeAnswers) {
  const struct {
    DWORD code;
    veyra::TResultCode result;
    DWORD after;
  } cases[] = {
      // range indexes stay
      {0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}, {5, 0, 5}, {7, 0, 7},
      // four-byte codes become their index
      {0x3432E142, 0, 0}, {0x3031E142, 0, 1}, {0x3530E142, 0, 2}, {0xBD32E142, 0, 3},
      {0xBC31E142, 0, 4}, {0x3835E142, 0, 5}, {0x3032E142, 0, 7},
      // keep the range
      {0xFFFFFFFF, 38, 0xFFFFFFFF},
      // refused: no range at 6, beyond 7, parts of a code, a code read big-endian
      {6, 87, 6}, {8, 87, 8}, {0x0000E142, 87, 0x0000E142}, {0x3032E100, 87, 0x3032E100},
      {0x0032E142, 87, 0x0032E142}, {0x42E13230, 87, 0x42E13230}, {0xFFFFFFFE, 87, 0xFFFFFFFE},
  };
  for (const auto& c : cases) {
    DWORD code = c.code;
    EXPECT_EQ(veyra::NormalizeADCRange(code), c.result) << std::hex << "code 0x" << c.code;
    EXPECT_EQ(code, c.after) << std::hex << "code 0x" << c.code;
  }
}

// Every combination of given and nil destinations: the given ones receive
// their part, the others are not touched.
TEST(AdcConversion, SplitSampleFillsTheGivenDestinations) {
  const struct {
    TRawSample word;
    uint16_t low, high;
    uint64_t volts;
  } cases[] = {
      {0x00258001, 0x8001, 0x0025, Bits(-0.63998046875)},  // count -32767, range 5, channel 2
      {0x80010001, 0x0001, 0x8001, NaNBits},
  };
  for (const auto& c : cases) {
    for (unsigned given = 0; given < 16; ++given) {
      uint16_t low = 0x5A5A, zero = 0x5A5A, high = 0x5A5A;
      double volts = 1.5;
      veyra::SplitSample(c.word, (given & 1) ? &low : nullptr, (given & 2) ? &zero : nullptr,
                         (given & 4) ? &high : nullptr, (given & 8) ? &volts : nullptr);
      SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word << " destinations " << given);
      EXPECT_EQ(low, (given & 1) ? c.low : 0x5A5A);
      EXPECT_EQ(zero, (given & 2) ? 0 : 0x5A5A);
      EXPECT_EQ(high, (given & 4) ? c.high : 0x5A5A);
      EXPECT_EQ(Bits(volts), (given & 8) ? c.volts : Bits(1.5));
    }
  }
}

}  // namespace
