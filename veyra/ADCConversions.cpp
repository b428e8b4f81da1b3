// The raw sample word: range codes and the conversions of a word, which keep
// no state and take no lock.
#include "veyra/ADCExports.h"

#include "platform/rtl/FloatControl.h"

namespace veyra {

namespace {

constexpr unsigned NoRangeIndex = 6;  // the board knows it, but it is no range

// The four-byte codes by range index: 'B', 0xE1 and two bytes naming the
// range, read as one little-endian word. Index 6 has none.
constexpr DWORD FourByteRangeCode[8] = {0x3432E142, 0x3031E142, 0x3530E142, 0xBD32E142,
                                        0xBC31E142, 0x3835E142, 0,          0x3032E142};

// Full scale per range index in microvolts, a whole number; a count is worth
// full scale / 32768.
constexpr int32_t FullScaleMicrovolts[8] = {24576000, 10240000, 5120000, 2560000, 1280000, 640000, 0, 20480000};
constexpr double MicrovoltsPerVoltTimes32768 = 1e6 * 32768;  // a whole number, exact in a double

}  // namespace

TResultCode NormalizeADCRange(DWORD& RangeCode) {
  if (RangeCode <= 7 && RangeCode != NoRangeIndex) return ERROR_SUCCESS;
  for (DWORD index = 0; index < 8; ++index) {
    if (index != NoRangeIndex && RangeCode == FourByteRangeCode[index]) {
      RangeCode = index;
      return ERROR_SUCCESS;
    }
  }
  if (RangeCode == KeepRange) return ERROR_HANDLE_EOF;
  return ERROR_INVALID_PARAMETER;
}

namespace {

// The volts of one word, inside a round-to-nearest scope that the caller
// holds: count × full-scale microvolts is a whole number below 2^40, exact
// in a double, so the volts come from one division rounded to nearest: the
// true volts, correctly rounded. That is also what the count times the step
// rounded to a 64-bit mantissa gives, rounded to a double; the step rounded
// to a double would be off by one last place for many counts.
inline double VoltsAtNearest(TRawSample Sample) {
  const unsigned index = RawGain(Sample);
  if (IsNoSample(Sample) || index == NoRangeIndex) return VoltsNaN;
  const int16_t count = RawCounts(Sample);
  const double scaled = rtl::RoundToNearestScope::Pin(double(count) * FullScaleMicrovolts[index]);
  return rtl::RoundToNearestScope::Pin(scaled / MicrovoltsPerVoltTimes32768);
}

}  // namespace

double RawToVolts(TRawSample Sample) {
  const rtl::RoundToNearestScope nearest;
  return VoltsAtNearest(Sample);
}

void SplitSample(TRawSample Sample, uint16_t* pLowWord, uint16_t* pZero, uint16_t* pHighWord, double* pVolts) {
  SplitSamples(&Sample, 1, pLowWord, pZero, pHighWord, pVolts);
}

void SplitSamples(const TRawSample* pWords, size_t n, uint16_t* pLowWords, uint16_t* pZeros, uint16_t* pHighWords,
                  double* pVolts) {
  if (pLowWords != nullptr)
    for (size_t i = 0; i < n; ++i) pLowWords[i] = static_cast<uint16_t>(pWords[i] & 0xFFFF);
  if (pZeros != nullptr)
    for (size_t i = 0; i < n; ++i) pZeros[i] = 0;
  if (pHighWords != nullptr)
    for (size_t i = 0; i < n; ++i) pHighWords[i] = static_cast<uint16_t>(pWords[i] >> 16);
  if (pVolts != nullptr) {
    const rtl::RoundToNearestScope nearest;
    for (size_t i = 0; i < n; ++i) pVolts[i] = VoltsAtNearest(pWords[i]);
  }
}

}  // namespace veyra
