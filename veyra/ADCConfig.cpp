// The analog-input configuration exports: ranges, rate, channel count and
// input mode, all kept in the board's registers only. Every setter changes
// them in a locked step under the busy rule.
#include "veyra/ADCInternal.h"
#include "veyra/RangeCodes.h"

#include "veyra/CallerMemory.h"
#include "platform/rtl/FloatControl.h"
#include "veyra.h"

#include <algorithm>
#include <cmath>

namespace veyra {

namespace {

bool IsWideMap(TRegisterMap map) { return map == rmBrisk || map == rmPelmar; }

// The control word as the register map holds it: 16 bits on the 16-bit map,
// 32 bits with bit 17 forced on the others. A failed read is the result, and
// StartStop is then not to be used.
TResultCode ReadControlWord(uint64_t iBoard, unsigned iSequencer, DWORD& StartStop) {
  const uint16_t reg = SequencerRegister(regSequencerControl, iSequencer);
  if (DeviceData[iBoard].RegisterMap == rmQel) return CheckedIn16(iBoard, reg, StartStop);
  if (TResultCode code = CheckedIn32(iBoard, reg, StartStop)) return code;
  StartStop |= kWide32Flag;
  return ERROR_SUCCESS;
}

TResultCode WriteControlWord(uint64_t iBoard, unsigned iSequencer, DWORD word) {
  const uint16_t reg = SequencerRegister(regSequencerControl, iSequencer);
  if (DeviceData[iBoard].RegisterMap == rmQel) return PIO_Out16(iBoard, reg, uint16_t(word));
  return PIO_Out32(iBoard, reg, word);
}

}  // namespace

TResultCode CheckSequencer(uint64_t iBoard, DWORD iSequencer) {
  TResultCode code = CheckBoardIndex(iBoard);
  if (code != ERROR_SUCCESS) return code;
  code = iSequencer < 2 ? ERROR_SUCCESS : ERROR_INVALID_INDEX;
  SetLastError(code);
  return code;
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetRange1(uint64_t iBoard, uint32_t iSequencer, uint32_t Ch,
                                                             uint32_t RangeCode) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    DWORD Range = RangeCode;
    const TResultCode normalized = NormalizeADCRange(Range);
    if (normalized == ERROR_HANDLE_EOF) return ERROR_SUCCESS;  // -1: the ranges stay as they are
    if (normalized != ERROR_SUCCESS) return normalized;

    return RunOnIdleSequencer(iBoard, iSequencer, [&]() -> TResultCode {
      const uint16_t reg = SequencerRegister(regChannelRanges, iSequencer);
      if (Ch == KeepRange) return PIO_Out32(iBoard, reg, Range * 0x11111111u);  // every channel
      if (Ch >= 8) return ERROR_INVALID_INDEX;
      DWORD ranges = 0;
      if (TResultCode code = CheckedIn32(iBoard, reg, ranges)) return code;
      return PIO_Out32(iBoard, reg, WithNibble(ranges, Ch, Range));
    });
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetRangeAll(uint64_t iBoard, uint32_t iSequencer, uint32_t Count,
                                                               const uint32_t* pRanges) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    if (Count == 0) return ERROR_SUCCESS;
    // Every code is checked before any register is touched, so one bad entry
    // leaves the whole register as it was.
    DWORD Ranges[8] = {};
    if (TResultCode code = ReadRangeCodes(pRanges, Count, NormalizeADCRange, Ranges)) return code;

    return RunOnIdleSequencer(iBoard, iSequencer, [&]() -> TResultCode {
      const uint16_t reg = SequencerRegister(regChannelRanges, iSequencer);
      DWORD word = 0;
      // A failed read must not be merged and written back as if it were data.
      if (TResultCode code = CheckedIn32(iBoard, reg, word)) return code;
      for (unsigned n = 0; n < 8; ++n) {
        if (Ranges[n] != KeepRange) word = WithNibble(word, n, Ranges[n]);
      }
      return PIO_Out32(iBoard, reg, word);
    });
  });
}

namespace {

// a·b = p + (the result), exactly, where p is a·b rounded to nearest: the
// product of two doubles split into halves of at most 26 bits each, whose
// partial products are exact (Dekker's product). Holds under
// round-to-nearest while nothing overflows or underflows.
double ProductError(double a, double b, double p) {
  constexpr double Splitter = 0x1p27 + 1;
  const double ta = Splitter * a, tb = Splitter * b;
  const double aHigh = ta - (ta - a), bHigh = tb - (tb - b);
  const double aLow = a - aHigh, bLow = b - bHigh;
  return (((aHigh * bHigh - p) + aHigh * bLow) + aLow * bHigh) + aLow * bLow;
}

// The sample-clock divisor of a rate: BaseClock / Hz rounded to the nearest
// whole number, halves to the even neighbour. The rounding is that of the
// exact quotient, not of a quotient already rounded to some precision, so
// that a rate computed as the clock over a half-odd divisor, and off from it
// in its last place, still gets the divisor on its side. 0 when the divisor
// would be 0 or would not fit the 32-bit register. Hz is positive.
DWORD DivisorOfRate(DWORD BaseClock, double Hz) {
  const rtl::RoundToNearestScope nearest;
  Hz = nearest.Pin(Hz);
  const double clock = BaseClock;
  // A quotient of 1/2 or less rounds to 0. Past this, Hz < 2^33.
  if (!(2 * clock > Hz)) return 0;
  const double q = clock / Hz;
  // At 2^32 - 1/2 and above it rounds beyond 32 bits. Below, q is off from
  // the exact quotient by at most half its last place, 2^-22.
  if (!(q < 0x1p32)) return 0;
  // q's nearest whole number, halves to even: above 2^52 a double has no
  // fraction left.
  const double n = (q + 0x1p52) - 0x1p52;
  // So the exact quotient rounds to one of the two whole numbers either side
  // of the half h nearest to q, and the exact sign of clock - h·Hz tells
  // which. The sign is that of (2·clock - p) - e, where p + e = 2h·Hz exactly;
  // 2·clock - p is exact, since p lies within a factor of 2 of 2·clock.
  const double h = q < n ? n - 0.5 : n + 0.5;
  const double p = (2 * h) * Hz;
  const double e = ProductError(2 * h, Hz, p);
  const double d = 2 * clock - p;
  // On a tie the exact quotient is h itself, which q then is, and n is its
  // even neighbour.
  const double divisor = nearest.Pin(d > e ? h + 0.5 : d < e ? h - 0.5 : n);
  return divisor <= 0xFFFFFFFF ? static_cast<DWORD>(divisor) : 0;
}

// The rate of a non-zero divisor: BaseClock / divisor rounded once to the
// nearest double.
double RateOfDivisor(DWORD BaseClock, DWORD divisor) {
  const rtl::RoundToNearestScope nearest;
  return nearest.Pin(nearest.Pin(BaseClock) / divisor);
}

}  // namespace

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetRate(uint64_t iBoard, uint32_t iSequencer, double Hz) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;

    DWORD Divisor = 0;  // 0 Hz, of either sign, stops the sample clock
    if (Hz != 0) {
      // A negative rate has no divisor, and one whose quotient does not fit
      // the 32-bit register would be written truncated, giving some other
      // rate: both are refused rather than programmed wrongly.
      if (std::isnan(Hz) || Hz < 0) return ERROR_INVALID_DATA;
      Divisor = DivisorOfRate(DeviceData[iBoard].BaseClock, Hz);
      if (Divisor == 0) return ERROR_INVALID_DATA;
    }

    return RunOnIdleSequencer(iBoard, iSequencer, [&] {
      return PIO_Out32(iBoard, SequencerRegister(regRateDivisor, iSequencer), Divisor);
    });
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetRate(uint64_t iBoard, uint32_t iSequencer, double* pHz) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    if (const TResultCode fault = AnalogBuffers.Store(pHz, 0.0)) return fault;
    DWORD divisor = 0;
    if (TResultCode code = CheckedIn32(iBoard, SequencerRegister(regRateDivisor, iSequencer), divisor)) return code;
    if (divisor == 0) return ERROR_SUCCESS;
    return StoredResults.Store(pHz, RateOfDivisor(DeviceData[iBoard].BaseClock, divisor));
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetChannelCount(uint64_t iBoard, uint32_t iSequencer,
                                                                   uint32_t Count) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    if (Count == 0xFFFFFFFF) Count = 8;
    if (Count < 1 || Count > 8) return ERROR_INVALID_INDEX;
    const DWORD hCh = Count - 1;

    return RunOnIdleSequencer(iBoard, iSequencer, [&]() -> TResultCode {
      // No layout, no control word: the preset 1359 stands.
      if (DeviceData[iBoard].RegisterMap == rmUnknown) return ERROR_INTERNAL_ERROR;
      DWORD StartStop = 0;
      if (TResultCode code = ReadControlWord(iBoard, iSequencer, StartStop)) return code;
      // Single-ended, the field names the highest channel (bits 12-14).
      // Differential inputs are numbered in bits 13-14, so the field holds
      // twice the highest input, and only four inputs exist.
      const bool bDifferential = (StartStop & kSingleEnded) == 0;
      if (bDifferential && hCh > 3) return ERROR_INVALID_INDEX;
      const DWORD field = bDifferential ? 2 * hCh : hCh;
      StartStop = (StartStop & ~kChannelField) | (field << kChannelShift);
      return WriteControlWord(iBoard, iSequencer, StartStop);
    });
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetDifferential(uint64_t iBoard, uint32_t bDifferential) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckBoardIndex(iBoard)) return code;

    // The input mode is the board's: neither sequencer may be acquiring.
    return RunOnIdleSequencers(iBoard, 2, [&] {
      const TRegisterMap map = DeviceData[iBoard].RegisterMap;
      TResultCode Status = ERROR_SUCCESS;
      // Sequencer 1 is switched even when sequencer 0 failed; the first
      // failure is the result.
      for (unsigned s = 0; s < 2; ++s) {
        TResultCode result = ERROR_BAD_DEV_TYPE;
        if (map != rmUnknown) {
          DWORD StartStop = 0;
          result = ReadControlWord(iBoard, s, StartStop);
          if (result == ERROR_SUCCESS) {
            StartStop = bDifferential ? StartStop & ~kSingleEnded : StartStop | kSingleEnded;
            result = WriteControlWord(iBoard, s, StartStop);
            if (IsWideMap(map)) PIO_In32(iBoard, SequencerRegister(regSequencerControl, s));
          }
        }
        if (Status == ERROR_SUCCESS) Status = result;
      }
      return Status;
    });
  });
}

}  // namespace veyra
