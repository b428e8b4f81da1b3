// The caller's array of range codes that ADC_SetRangeAll and DAC_SetRangeAll
// take: read through the fault guard, every code checked before anything is
// sent, and the last code given standing for the channels after it.
#pragma once

#include "veyra/CallerMemory.h"

#include <algorithm>

namespace veyra {

// Ranges receives the normalised codes of all N channels. Count is 1 or
// more. A code that `normalize` refuses (anything but success or "keep",
// ERROR_HANDLE_EOF) is the result; an unreadable array gives 487.
template <size_t N>
TResultCode ReadRangeCodes(const uint32_t* pRanges, uint32_t Count, TResultCode (*normalize)(DWORD&),
                           DWORD (&Ranges)[N]) {
  Count = std::min<uint32_t>(Count, N);
  if (const TResultCode fault = AnalogBuffers.Read(Ranges, pRanges, Count * sizeof(DWORD))) return fault;
  for (uint32_t n = 0; n < Count; ++n) {
    const TResultCode code = normalize(Ranges[n]);
    if (code != ERROR_SUCCESS && code != ERROR_HANDLE_EOF) return code;
  }
  std::fill(Ranges + Count, Ranges + N, Ranges[Count - 1]);
  return ERROR_SUCCESS;
}

}  // namespace veyra
