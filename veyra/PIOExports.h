// Register transfers: the three routines through which all of Veyra reads and
// writes board registers, and the PIO_ exports that hand them to clients.
#pragma once

#include "veyra/Core.h"

namespace veyra {

// One register read of Width bytes (1, 2 or 4). Returns the value masked to
// the width with last error 0, or InvalidRegisterValue (unmasked) with the
// reason in the last error: 1413, the driver's error, 31, or 1359.
DWORD ReadRegister(uint8_t Width, uint16_t Offset, uint64_t iBoard) noexcept;

// One register write of the low Width bytes of Value.
TResultCode WriteRegister(uint8_t Width, uint16_t Offset, DWORD Value, uint64_t iBoard) noexcept;

// Count successive reads of one register into pBuf (Width x Count bytes) in a
// single request.
TResultCode ReadRegisterBlock(DWORD IoControlCode, uint8_t Width, uint16_t Offset, uint64_t iBoard, DWORD Count,
                              void* pBuf) noexcept;

}  // namespace veyra
