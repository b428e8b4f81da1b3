// Numbers as the user types and reads them in the form: the class library's
// whole-number and floating-point conversions, with their messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace logger {

// The decimal separator of the user's number format.
constexpr char DecimalSeparator = '.';

// A 32-bit whole number: an optional sign, then decimal digits, or "$" and
// up to eight hexadecimal digits (the 32-bit pattern, so "$FFFFFFFF" is -1).
// Anything else, an empty text or a value outside 32 bits is none.
std::optional<int32_t> TextToInt(const std::string& Text);
// A floating-point number: blanks around it, an optional sign, digits with
// at most one DecimalSeparator (at least one digit), an optional exponent
// ("E" or "e", optional sign, digits). Anything else is none.
std::optional<double> TextToFloat(const std::string& Text);

// The messages a failed conversion raises.
std::string NotAnInteger(const std::string& Text);
std::string NotAFloat(const std::string& Text);

// The general format with 15 significant digits and no trailing zeros:
// 62500 as "62500", 0.5 as "0.5"; the exponent form ("1E20", "1.5E-7")
// when the number has more than 15 digits before the separator or is below
// 0.00001.
std::string FloatToText(double Value);

}  // namespace logger
