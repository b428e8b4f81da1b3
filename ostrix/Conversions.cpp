/*
 * Turns the card's raw 16-bit words into Doubles computed in the x87 extended format. Each
 * exported function holds one ExtendedPrecisionScope for its body, and the unnamed-namespace
 * bodies expect it to be held, so ConvertAnalogBlock takes it once for all six values. Every
 * intermediate passes through Pin before the single rounding to Double.
 */
#include "ostrix/Conversions.h"

#include "platform/rtl/FloatControl.h"

namespace ostrix {
namespace {

static_assert(sizeof(long double) >= 10 && __LDBL_MANT_DIG__ == 64,
              "the conversions need the x87 extended format as long double");
static_assert(sizeof(TAnalogBlock) == 48);

using rtl::ExtendedPrecisionScope;

// The bodies: called with an ExtendedPrecisionScope held.
double Celsius(uint16_t raw) {
  const long double x = ExtendedPrecisionScope::Pin(static_cast<long double>(raw));
  return ExtendedPrecisionScope::Pin(static_cast<double>(x * 175.72L / 65536 - 46.85L));
}

double Humidity(uint16_t raw) {
  const long double x = ExtendedPrecisionScope::Pin(static_cast<long double>(raw));
  return ExtendedPrecisionScope::Pin(static_cast<double>(x * 125 / 65536 - 6));
}

// For example, raw 32767 gives 32767 × 1.25 / 32.767, about 1250, with the multiply done before
// the divide.
double Analog(uint16_t raw) {
  const long double x = ExtendedPrecisionScope::Pin(static_cast<long double>(raw));
  return ExtendedPrecisionScope::Pin(static_cast<double>(x * 1.25L / 32.767L));
}

// Built from single bytes, little-endian, so any alignment works: 0x34, 0x12 gives 0x1234.
uint16_t WordAt(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

}  // namespace

double RawToCelsius(uint16_t raw) {
  const ExtendedPrecisionScope extended;
  return Celsius(raw);
}

double RawToHumidity(uint16_t raw) {
  const ExtendedPrecisionScope extended;
  return Humidity(raw);
}

double RawToAnalog(uint16_t raw) {
  const ExtendedPrecisionScope extended;
  return Analog(raw);
}

void ConvertAnalogBlock(const uint8_t* Words, TAnalogBlock* Block) {
  const ExtendedPrecisionScope extended;
  Block->Values[0] = Celsius(WordAt(Words));
  Block->Values[1] = Humidity(WordAt(Words + 2));
  // The analog words sit at byte offsets 4, 6, 8 and 10, so the last read ends at byte 12.
  for (int i = 2; i < 6; ++i) Block->Values[i] = Analog(WordAt(Words + 2 * i));
}

double CelsiusToFahrenheit(double Celsius) {
  const ExtendedPrecisionScope extended;
  const long double c = ExtendedPrecisionScope::Pin(static_cast<long double>(Celsius));
  return ExtendedPrecisionScope::Pin(static_cast<double>(c * 1.8L + 32));
}

}  // namespace ostrix
