// The analog outputs: four per board, each with its own range, driven by
// command words written to the DACCommand register. The exports take no lock;
// the only state kept is each board's LastDACRanges.
#pragma once

#include "veyra/Core.h"

namespace veyra {

// One output range: its polarity and its full-scale width in volts.
struct TDACRange {
  bool bBipolar;
  double Span;
};

// Indexed by range index 0-4.
extern const TDACRange DACRangeTable[5];

// The range a channel converts with before any range was set for it: the
// board's own power-up range, -10 V to +10 V.
constexpr DWORD DefaultDACRange = 3;

// DACCommand's command field.
enum : DWORD { dacWriteOne = 3, dacSetRangeOne = 6, dacWriteAll = 10, dacSetRangeAll = 14 };

// Turns a client's DAC range code into a range index 0-4: an index stays, a
// four-byte code is replaced by its index; 0. 0xFFFFFFFF, "leave the range
// as it is", stays: ERROR_HANDLE_EOF (38). Anything else stays:
// ERROR_INVALID_PARAMETER (87).
TResultCode NormalizeDACRange(DWORD& RangeCode);

// One command word to DACCommand, each field masked to its width. The
// result is the register write's.
TResultCode WriteDACCommand(uint64_t iBoard, DWORD Command, DWORD Channel, DWORD Value);

}  // namespace veyra
