// What the digital and analog exports share: the card's input status
// record, read with its length checks, and the stores into a caller's
// outputs.
#pragma once

#include "ostrix/CoreExports.h"
#include "platform/rtl/FaultGuard.h"

#include <cstdint>

namespace ostrix {

// The vendor request of the card's digital functions and its IN modes: a
// read clears the latch bytes it reports, a peek leaves them.
constexpr uint8_t ReqDigital = 0x10;
constexpr uint16_t ModePeek = 0;
constexpr uint16_t ModeRead = 1;

// Offsets in the input status record.
constexpr unsigned StatusTimestamp = 2;
constexpr unsigned StatusInputs = 6;
constexpr unsigned StatusLatch1 = 7;
constexpr unsigned StatusLatch2 = 8;
constexpr unsigned StatusAnalogWords = 9;

// Reads the first `size` bytes of a resolved, open card's input status
// record into `record` (zeroed first). False when the request fails, fewer
// bytes arrive, or the record's length byte is below `size`: the callers
// answer all three alike, as a reading that cannot be used.
bool ReadInputStatus(int32_t CardNum, uint16_t mode, uint8_t* record, uint32_t size);

// The first store into a caller's output, which proves it can be written:
// 998 when it cannot.
template <typename T>
TResultCode ClearOutput(T* pOut, const T& zero = T{}) {
  return rtl::GuardedStore(pOut, zero) ? ERROR_SUCCESS : TResultCode(ERROR_NOACCESS);
}

// A later store of a result: a fault there is an exception inside the
// export, answered without throwing one.
template <typename T>
TResultCode StoreResult(T* pOut, const T& value) {
  return rtl::GuardedStore(pOut, value) ? ERROR_SUCCESS : TResultCode(ERROR_INTERNAL_ERROR);
}

}  // namespace ostrix
