// The conversions of a card's raw sensor and analog words to values.
//
// Each is computed in the x87 extended format, whatever precision and
// rounding the caller left there: multiply, then divide, then subtract,
// with the constants as their nearest extended values, and the result
// rounded once to a Double. Clients compare these results bit for bit with
// those of earlier releases, which computed them so.
#pragma once

#include "ostrix.h"

#include <cstdint>

namespace ostrix {

// raw × 175.72 / 65536 − 46.85 °C.
double RawToCelsius(uint16_t raw);
// raw × 125 / 65536 − 6 %, not clamped.
double RawToHumidity(uint16_t raw);
// raw × 1.25 / 32.767.
double RawToAnalog(uint16_t raw);
// The six words as the card sends them, little-endian at any alignment
// (12 bytes: temperature, humidity, analog inputs 0-3), into a block.
void ConvertAnalogBlock(const uint8_t* Words, TAnalogBlock* Block);
// Celsius × 1.8 + 32, from the Celsius value as a Double.
double CelsiusToFahrenheit(double Celsius);

}  // namespace ostrix
