// The analog-output exports: ranges per output, and outputs written as counts
// or as volts in the range last set for the output.
#include "veyra/DACExports.h"
#include "veyra/RangeCodes.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/rtl/FaultGuard.h"
#include "platform/rtl/FloatControl.h"
#include "veyra.h"

namespace veyra {

const TDACRange DACRangeTable[5] = {
    {false, 5.0},   // 0 V to 5 V
    {false, 10.0},  // 0 V to 10 V
    {true, 10.0},   // -5 V to +5 V
    {true, 20.0},   // -10 V to +10 V
    {true, 5.0},    // -2.5 V to +2.5 V
};

namespace {

// The channel argument: one output 0-3, or 0xFFFFFFFF for all four.
constexpr DWORD AllChannels = 0xFFFFFFFF;
constexpr DWORD KeepDACRange = 0xFFFFFFFF;

// LastDACRanges is shared by calls that take no lock: each entry is read and
// written whole.
void Record(DWORD& entry, DWORD index) { std::atomic_ref<DWORD>(entry).store(index, std::memory_order_relaxed); }
DWORD Recorded(DWORD& entry) { return std::atomic_ref<DWORD>(entry).load(std::memory_order_relaxed); }

bool ValidChannel(DWORD Ch) { return Ch == AllChannels || Ch < 4; }

// Both checks every output export begins with, in their order.
TResultCode CheckBoardAndChannel(uint64_t iBoard, DWORD Ch) {
  if (TResultCode code = CheckBoardIndex(iBoard)) return code;
  return ValidChannel(Ch) ? ERROR_SUCCESS : ERROR_INVALID_INDEX;
}

// The count that puts Volts on an output of the given range, or -1 when no
// count 0-65535 does. Volts / Span x 65536 is rounded once, halves to even,
// on the SSE unit at round-to-nearest whatever the caller's floating-point
// state is. The count is tested while it is still a double, so a NaN, an
// infinity or a value far beyond any integer is refused before it is ever
// converted to one.
int32_t CountOfVolts(double Volts, const TDACRange& range) {
  const rtl::RoundToNearestScope nearest;
  const double scaled = nearest.Pin(nearest.Pin(Volts) / range.Span * 65536.0);
  // Below 2^52 adding and taking away 2^52 rounds to a whole number, halves
  // to even; above it a double has no fraction left. A negative value is
  // rounded as its magnitude, so that its halves go to even too.
  const bool negative = scaled < 0;
  const double magnitude = negative ? -scaled : scaled;
  const double whole = magnitude < 0x1p52 ? (magnitude + 0x1p52) - 0x1p52 : magnitude;
  const double counts = nearest.Pin((negative ? -whole : whole) + (range.bBipolar ? 32768.0 : 0.0));
  if (!(counts >= 0 && counts <= 65535)) return -1;
  return static_cast<int32_t>(counts);
}

}  // namespace

TResultCode NormalizeDACRange(DWORD& RangeCode) {
  // The four-byte codes: "U" for the unipolar ranges, "B" and 0xE1 for the
  // bipolar ones, then the full scale.
  struct TNamedRange {
    DWORD Code;
    DWORD Index;
  };
  static constexpr TNamedRange Named[] = {
      {0x35303055, 0},  // "U005"
      {0x30313055, 1},  // "U010"
      {0x3530E142, 2},  // "B", 0xE1, "05"
      {0x3031E142, 3},  // "B", 0xE1, "10"
      {0xBD32E142, 4},  // "B", 0xE1, "2", 0xBD
  };
  if (RangeCode < 5) return ERROR_SUCCESS;
  if (RangeCode == KeepDACRange) return ERROR_HANDLE_EOF;
  for (const TNamedRange& named : Named) {
    if (RangeCode == named.Code) {
      RangeCode = named.Index;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

TResultCode WriteDACCommand(uint64_t iBoard, DWORD Command, DWORD Channel, DWORD Value) {
  const DWORD word = (Command & 0xF) << 20 | (Channel & 0xF) << 16 | (Value & 0xFFFF);
  return PIO_Out32(iBoard, regDACCommand, word);
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL DAC_SetRange1(uint64_t iBoard, uint32_t Ch, uint32_t RangeCode) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckBoardAndChannel(iBoard, Ch)) return code;
    DWORD Range = RangeCode;
    const TResultCode normalized = NormalizeDACRange(Range);
    if (normalized == ERROR_HANDLE_EOF) return ERROR_SUCCESS;  // -1: the range stays as it is
    if (normalized != ERROR_SUCCESS) return normalized;

    // The range is recorded whether the write succeeded or not: the board
    // may have taken a command whose reply was lost.
    if (Ch == AllChannels) {
      const TResultCode written = WriteDACCommand(iBoard, dacSetRangeAll, 0, Range);
      for (DWORD& entry : DeviceData[iBoard].LastDACRanges) Record(entry, Range);
      return written;
    }
    const TResultCode written = WriteDACCommand(iBoard, dacSetRangeOne, Ch, Range);
    Record(DeviceData[iBoard].LastDACRanges[Ch], Range);
    return written;
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL DAC_SetRangeAll(uint64_t iBoard, uint32_t Count,
                                                               const uint32_t* pRanges) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckBoardIndex(iBoard)) return code;
    if (Count == 0) return ERROR_SUCCESS;
    // Every code is checked before any command is sent, so one bad entry
    // leaves every output's range as it was.
    DWORD Ranges[4] = {};
    if (TResultCode code = ReadRangeCodes(pRanges, Count, NormalizeDACRange, Ranges)) return code;

    for (DWORD ch = 0; ch < 4; ++ch) {
      if (Ranges[ch] == KeepDACRange) continue;
      const TResultCode written = WriteDACCommand(iBoard, dacSetRangeOne, ch, Ranges[ch]);
      Record(DeviceData[iBoard].LastDACRanges[ch], Ranges[ch]);
      if (written != ERROR_SUCCESS) return written;
    }
    return ERROR_SUCCESS;
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL DAC_OutputCounts(uint64_t iBoard, uint32_t Ch, uint64_t Counts) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckBoardAndChannel(iBoard, Ch)) return code;
    // The value field holds 16 bits: a larger count sent as its low bits
    // would drive some other voltage, on a bipolar range the opposite end.
    if (Counts > 0xFFFF) return ERROR_INVALID_DATA;
    if (Ch == AllChannels) return WriteDACCommand(iBoard, dacWriteAll, 0, DWORD(Counts));
    return WriteDACCommand(iBoard, dacWriteOne, Ch, DWORD(Counts));
  });
}

extern "C" VEYRA_EXPORT TResultCode VEYRA_CALL DAC_OutputV(uint64_t iBoard, uint32_t Ch, double Volts) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckBoardAndChannel(iBoard, Ch)) return code;
    if (!std::isfinite(Volts)) return ERROR_INVALID_DATA;

    const DWORD first = Ch == AllChannels ? 0 : Ch;
    const DWORD last = Ch == AllChannels ? 3 : Ch;
    // Each output converts with its own range and gets its own command; a
    // failure stops there, and the outputs written before keep their values.
    for (DWORD ch = first; ch <= last; ++ch) {
      const DWORD set = Recorded(DeviceData[iBoard].LastDACRanges[ch]);
      const DWORD index = set == KeepDACRange ? DefaultDACRange : set;
      const int32_t counts = CountOfVolts(Volts, DACRangeTable[index]);
      if (counts < 0) return ERROR_INVALID_DATA;
      if (TResultCode code = WriteDACCommand(iBoard, dacWriteOne, ch, DWORD(counts))) return code;
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace veyra
