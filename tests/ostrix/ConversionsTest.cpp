// The conversions of raw sensor and analog words, bit for bit as the
// extended format gives them, whatever the caller left in the x87 and SSE
// control words.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ostrix/Conversions.h"
#include "tests/support/FloatSettings.h"

namespace {

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Equal to the last bit, so that a result rounded twice or computed in
// double shows.
#define EXPECT_SAME_DOUBLE(actual, expected) \
  EXPECT_EQ(Bits(actual), Bits(expected)) << (actual) << " for " << (expected)

// Worked out in exact arithmetic, rounding each step to 64 bits and the
// result to 53. Raw 32767 marks where double arithmetic would differ:
// 1249.9999999999998 for the analog value; and so does the Fahrenheit value
// of raw 0 (-52.33 in double).
struct Case {
  uint16_t raw;
  double celsius, humidity, analog, fahrenheit;
};
constexpr Case kCases[] = {
    {0, -46.85, -6.0, 0.0, -52.330000000000005},
    {32767, 41.00731872558594, 56.49809265136719, 1250.0, 105.8131737060547},
    {32768, 41.01, 56.5, 1250.038148136845, 105.818},
    {65535, 128.86731872558593, 118.99809265136719, 2500.038148136845, 263.9611737060547},
};

void ExpectEveryConversion() {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_SAME_DOUBLE(ostrix::RawToCelsius(c.raw), c.celsius);
    EXPECT_SAME_DOUBLE(ostrix::RawToHumidity(c.raw), c.humidity);
    EXPECT_SAME_DOUBLE(ostrix::RawToAnalog(c.raw), c.analog);
    EXPECT_SAME_DOUBLE(ostrix::CelsiusToFahrenheit(ostrix::RawToCelsius(c.raw)), c.fahrenheit);
  }
}

TEST(Conversions, ExtendedPrecisionResults) { ExpectEveryConversion(); }

// 53-bit precision (64-bit Windows' own setting), 24 bits and every rounding
// mode: the results stay, and the caller's control words come back.
TEST(Conversions, CallersFloatingPointSettingsTakeNoPart) {
  floattest::UnderEachHostileSetting(ExpectEveryConversion);
}

// The six words little-endian at an odd offset, as they lie in the card's
// input record; every word different, so that a word or byte taken from the
// wrong place shows.
TEST(Conversions, AnalogBlockFromTheRecordsWords) {
  const uint16_t words[6] = {0x8000, 0x7FFF, 0x0102, 0xFFFF, 0x0001, 0x7FFF};
  uint8_t record[21] = {};
  for (int i = 0; i < 6; ++i) {
    record[9 + 2 * i] = uint8_t(words[i]);
    record[10 + 2 * i] = uint8_t(words[i] >> 8);
  }
  const auto check = [&] {
    TAnalogBlock block;
    ostrix::ConvertAnalogBlock(record + 9, &block);
    EXPECT_SAME_DOUBLE(block.Values[0], 41.01);
    EXPECT_SAME_DOUBLE(block.Values[1], 56.49809265136719);
    for (int i = 2; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_SAME_DOUBLE(block.Values[i], ostrix::RawToAnalog(words[i]));
    }
    EXPECT_SAME_DOUBLE(block.Values[5], 1250.0);
  };
  check();
  floattest::UnderEachHostileSetting(check);
}

}  // namespace
