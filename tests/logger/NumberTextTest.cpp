// The form's number conversions: what the user may type into the channel
// and rate edits, and how the rate is written into the file name.
#include <gtest/gtest.h>

#include "logger/NumberText.h"

namespace {

using logger::FloatToText;
using logger::TextToFloat;
using logger::TextToInt;

// TextToInt takes an optional sign, then either decimal digits or '$' followed by hex digits. Hex
// is read as 32 bits, so "$FFFFFFFF" yields -1 and "-$10" yields -16. Decimal beyond the int32
// range, a ninth hex digit, any space, a lone sign or '$', or the "0x" prefix give no value.
TEST(NumberText, WholeNumbers) {
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"16", 16},
      {"+8", 8},
      {"-2", -2},
      {"0", 0},
      {"007", 7},
      {"$10", 16},
      {"$ff", 255},
      {"$FFFFFFFF", -1},
      {"-$10", -16},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"$100000000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {" 16", std::nullopt},
      {"16 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"$G", std::nullopt},
      {"--2", std::nullopt},
  };
  // The streamed text names the failing input, quoted so that stray spaces show.
  for (const auto& c : cases) EXPECT_EQ(TextToInt(c.text), c.value) << "'" << c.text << "'";
}

// Unlike TextToInt, spaces around the number are allowed (" 100 " gives 100) but not inside it. A
// lone dot, a comma, a bare exponent, inf, nan, hex, and values beyond double's range such as
// "1e999" give no value.
TEST(NumberText, FloatingPointNumbers) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"62500", 62500.0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-5", -5.0},
      {"+2.5e3", 2500.0},
      {"1E-2", 0.01},
      {" 100 ", 100.0},
      {"1e+2", 100.0},
      {"", std::nullopt},
      {" ", std::nullopt},
      {".", std::nullopt},
      {"1,5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToFloat(c.text), c.value) << "'" << c.text << "'";
}

TEST(NumberText, ConversionMessages) {
  EXPECT_EQ(logger::NotAnInteger("abc"), "'abc' is not a valid integer value");
  EXPECT_EQ(logger::NotAFloat("fast"), "'fast' is not a valid floating point value");
}

TEST(NumberText, GeneralFormatWithFifteenDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {62500, "62500"},
      {0.5, "0.5"},
      {1000.25, "1000.25"},
      {-3, "-3"},
      {0, "0"},
      {1.0 / 3, "0.333333333333333"},
      {123456789012345, "123456789012345"},
      {1e15, "1E15"},
      {1.5e20, "1.5E20"},
      {0.0001, "0.0001"},
      {0.00002, "0.00002"},
      {0.000001, "1E-6"},
      {2.5e-7, "2.5E-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToText(c.value), c.text) << c.value;
}

}  // namespace
