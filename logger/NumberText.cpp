/*
 * Turns the form's rate and channel-count text into numbers and a rate back into file-name text.
 * Parsing accepts no blanks in integers and only spaces around floats, and reports failure as an
 * empty optional rather than a partial value. Both float routines treat DecimalSeparator as the
 * only fraction mark, converting it to and from '.' around the locale-free standard conversions.
 */
#include "logger/NumberText.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace logger {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int32_t> TextToInt(const std::string& Text) {
  size_t i = 0;
  bool negative = false;
  // An optional sign is taken first, so "-$1" is a negated hexadecimal text.
  if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
  const bool hex = i < Text.size() && Text[i] == '$';
  if (hex) ++i;
  // A bare sign or "$" with no digits is refused.
  if (i == Text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < Text.size(); ++i) {
    const char c = Text[i];
    unsigned digit;
    if (IsDigit(c)) {
      digit = unsigned(c - '0');
    } else if (hex && std::isxdigit(static_cast<unsigned char>(c))) {
      // Only for 'A'-'F' or 'a'-'f', since digits were taken above: 'f' gives 15.
      digit = unsigned(std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // The bound is checked after each digit, so value never exceeds 0xFFFFFFFF * 16 + 15 and the
    // 64-bit sum cannot wrap.
    value = value * (hex ? 16 : 10) + digit;
    // A hexadecimal text is a 32-bit pattern; a decimal one a signed value.
    if (value > (hex ? 0xFFFFFFFFull : 0x80000000ull)) return std::nullopt;
  }
  if (hex) {
    // Negation wraps in 32 bits: "-$1" gives 0xFFFFFFFF, returned as -1.
    const uint32_t bits = negative ? 0u - uint32_t(value) : uint32_t(value);
    return static_cast<int32_t>(bits);
  }
  // 2147483648 fits only when negated: "-2147483648" is accepted, "2147483648" refused.
  if (!negative && value == 0x80000000ull) return std::nullopt;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
}

std::optional<double> TextToFloat(const std::string& Text) {
  size_t begin = Text.find_first_not_of(' ');
  size_t end = Text.find_last_not_of(' ');
  if (begin == std::string::npos) return std::nullopt;
  // Checked here rather than by from_chars, which takes "inf", "nan" and hex.
  std::string number;
  size_t i = begin;
  if (Text[i] == '+' || Text[i] == '-') {
    if (Text[i] == '-') number += '-';
    ++i;
  }
  // ".5" counts one digit and is accepted; "-." counts none and is refused.
  size_t digits = 0;
  bool separator = false;
  for (; i <= end; ++i) {
    if (IsDigit(Text[i])) {
      ++digits;
      number += Text[i];
    } else if (Text[i] == DecimalSeparator && !separator) {
      separator = true;
      number += '.';
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  // An exponent needs at least one digit: "1e" and "1e+" are refused.
  if (i <= end && (Text[i] == 'E' || Text[i] == 'e')) {
    number += 'e';
    ++i;
    if (i <= end && (Text[i] == '+' || Text[i] == '-')) number += Text[i++];
    size_t exponentDigits = 0;
    for (; i <= end && IsDigit(Text[i]); ++i, ++exponentDigits) number += Text[i];
    if (exponentDigits == 0) return std::nullopt;
  }
  // Anything left before the trailing spaces, such as a second separator, refuses the text.
  if (i <= end) return std::nullopt;
  // strtod in the "C" locale would do as well; from_chars never consults one.
  double value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // An out-of-range exponent such as "1e400" fails in from_chars and is refused.
  if (ec != std::errc() || ptr != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string NotAnInteger(const std::string& Text) { return "'" + Text + "' is not a valid integer value"; }

std::string NotAFloat(const std::string& Text) { return "'" + Text + "' is not a valid floating point value"; }

std::string FloatToText(double Value) {
  char text[40];
  const double magnitude = std::fabs(Value);
  std::string result;
  // Example: 2e20 prints "2.00000000000000E+20", and the steps below trim it to "2E20".
  if (Value != 0 && (magnitude >= 1e15 || magnitude < 1e-5)) {
    std::snprintf(text, sizeof text, "%.14E", Value);
    // Mantissa without trailing zeros, exponent without "+" or leading zeros.
    const std::string s(text);
    const size_t e = s.find('E');
    std::string mantissa = s.substr(0, e);
    mantissa.erase(mantissa.find_last_not_of('0') + 1);
    if (mantissa.back() == '.') mantissa.pop_back();
    // atoi drops the sign and zeros: "+20" gives 20, "-05" gives -5.
    result = mantissa + "E" + std::to_string(std::atoi(s.c_str() + e + 1));
  } else if (magnitude >= 1e-4 || Value == 0) {
    std::snprintf(text, sizeof text, "%.15G", Value);
    result = text;
  } else {
    // %G would take the exponent form below 0.0001; 19 places are 15
    // significant digits here.
    std::snprintf(text, sizeof text, "%.19f", Value);
    // Example: 1e-5 prints "0.0000100000000000000", trimmed to "0.00001".
    result = text;
    result.erase(result.find_last_not_of('0') + 1);
  }
  for (char& c : result)
    if (c == '.') c = DecimalSeparator;
  return result;
}

}  // namespace logger
