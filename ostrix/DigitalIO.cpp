// The digital exports: the card's eight inputs (read or peeked, as a byte
// or one bit), its latch bytes, debounce settings and timestamp, and its
// eight outputs with their readback and pulse-width settings.
#include "ostrix/BoardRequests.h"

#include <cstring>

namespace ostrix {

// Zeroes the record first so that any byte the reply does not fill reads as 0. The zeroed bytes
// are also the data the IN request sends out, with wValue the mode and wIndex 0. The read counts
// only when the request returns 0, at least size bytes came back, and the reply's first byte, its
// own length, is at least size. For size 7, a 9-byte reply whose first byte is 9 passes, and a
// 5-byte reply fails.
bool ReadInputStatus(int32_t CardNum, uint16_t mode, uint8_t* record, uint32_t size) {
  std::memset(record, 0, size);
  uint32_t received = size;
  return VendorReadRequest(CardNum, ReqDigital, mode, 0, received, record) == ERROR_SUCCESS && received >= size &&
         record[0] >= size;
}

namespace {

// wIndex of the single-output write and of the output readback. Writing all outputs sends wIndex 0
// instead.
constexpr uint16_t IndexOutputs = 1;
// wIndex of the debounce write, whose wValue carries the mask in its high byte and the debounce in
// its low byte.
constexpr uint16_t IndexDebounce = 0xFFFF;
// A PWM channel's wIndex carries this bit; a channel that would make it
// 0xFFFF would name the debounce request instead.
constexpr uint16_t PwmChannelBit = 0x100;
// The number of inputs and of outputs. A bit index must be below it.
constexpr uint32_t BitCount = 8;
// The output readback's reply buffer, in bytes.
constexpr uint32_t ReadbackSize = 64;
// Duty runs from -1 to 254. Only its low byte is sent, so -1 goes out as 0xFF and no in-range duty
// can collide with it.
constexpr int32_t DutyOff = -1;
constexpr int32_t DutyMax = 254;

// A set input bit is reported as -1, all bits set, and a clear one as 0.
constexpr int32_t BoolTrue = -1;

// An OUT request with no data stage. A failure goes through the unplug translation, so a vanished
// card answers 1617.
TResultCode WriteDigital(int32_t CardNum, uint16_t wValue, uint16_t wIndex) {
  return VendorWriteRequest(CardNum, ReqDigital, wValue, wIndex, 0, nullptr);
}

// Validation resolves -2 or -3 into a slot number before anything uses CardNum. ClearOutput's
// fault returns before anything is sent. A failed or short reply becomes ERROR_INVALID_DATA, and
// the transfer's own error is not passed on.
TResultCode ReadDIByte(uint16_t mode, int32_t CardNum, uint8_t* Value) {
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  if (const TResultCode fault = ClearOutput(Value)) return fault;
  uint8_t record[7];
  if (!ReadInputStatus(CardNum, mode, record, sizeof record)) return ERROR_INVALID_DATA;
  return StoreResult(Value, record[StatusInputs]);
}

// The output pointer and the bit index are checked before the card is, so a bad bit fails even on
// a closed card. For Bit 3 and inputs 0x08, Value becomes -1.
TResultCode ReadDIBit(uint16_t mode, int32_t CardNum, uint8_t Bit, int32_t* Value) {
  if (const TResultCode fault = ClearOutput(Value)) return fault;
  if (Bit >= BitCount) return ERROR_INVALID_INDEX;
  uint8_t inputs = 0;
  if (const TResultCode result = ReadDIByte(mode, CardNum, &inputs)) return result;
  return StoreResult(Value, (inputs >> Bit) & 1 ? BoolTrue : 0);
}

// Mask 0xFF with debounce 10 sends wValue 0xFF0A.
TResultCode SetDebounce(int32_t CardNum, uint8_t Mask, uint8_t Debounce) {
  return WriteDigital(CardNum, uint16_t(Mask << 8 | Debounce), IndexDebounce);
}

}  // namespace

}  // namespace ostrix

using namespace ostrix;

extern "C" {

// ResultOf turns any exception into a result code. Read and peek differ only in the mode sent as
// wValue.
OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_ReadAll(int32_t CardNum, uint8_t* Value) {
  return ResultOf([&] { return ReadDIByte(ModeRead, CardNum, Value); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_PeekAll(int32_t CardNum, uint8_t* Value) {
  return ResultOf([&] { return ReadDIByte(ModePeek, CardNum, Value); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_Read1(int32_t CardNum, uint32_t Bit, int32_t* Value) {
  return ResultOf([&] { return ReadDIBit(ModeRead, CardNum, uint8_t(Bit), Value); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_Peek1(int32_t CardNum, uint32_t Bit, int32_t* Value) {
  return ResultOf([&] { return ReadDIBit(ModePeek, CardNum, uint8_t(Bit), Value); });
}

// Both outputs go through ClearOutput before the 9-byte record is read, and Latch1 is stored
// before Latch2.
OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_ReadLatched(int32_t CardNum, uint8_t* Latch1, uint8_t* Latch2) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    if (const TResultCode fault = ClearOutput(Latch1)) return fault;
    if (const TResultCode fault = ClearOutput(Latch2)) return fault;
    uint8_t record[9];
    if (!ReadInputStatus(CardNum, ModeRead, record, sizeof record)) return ERROR_INVALID_DATA;
    if (const TResultCode fault = StoreResult(Latch1, record[StatusLatch1])) return fault;
    return StoreResult(Latch2, record[StatusLatch2]);
  });
}

// The timestamp is two little-endian record bytes: 0x34 then 0x12 give 0x1234.
OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_ReadTimestamp(int32_t CardNum, uint16_t* Timestamp) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    if (const TResultCode fault = ClearOutput(Timestamp)) return fault;
    uint8_t record[4];
    if (!ReadInputStatus(CardNum, ModePeek, record, sizeof record)) return ERROR_INVALID_DATA;
    return StoreResult(Timestamp, uint16_t(record[StatusTimestamp] | record[StatusTimestamp + 1] << 8));
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_SetDebounceAll(int32_t CardNum, uint32_t Debounce) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    return SetDebounce(CardNum, 0xFF, uint8_t(Debounce));
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_SetDebounce1(int32_t CardNum, uint32_t Bit, uint32_t Debounce) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    // A mask of no input would be sent for a higher bit.
    if (uint8_t(Bit) >= BitCount) return ERROR_INVALID_INDEX;
    // Bit 5 gives mask 0x20.
    return SetDebounce(CardNum, uint8_t(1u << uint8_t(Bit)), uint8_t(Debounce));
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_SetDebounceSome(int32_t CardNum, uint32_t Mask, uint32_t Debounce) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    // Only the low byte of Mask is sent. A mask of 0 goes out as it is.
    return SetDebounce(CardNum, uint8_t(Mask), uint8_t(Debounce));
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DO_WriteAll(int32_t CardNum, uint32_t Value) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    // The output byte is wValue itself, with wIndex 0.
    return WriteDigital(CardNum, uint8_t(Value), 0);
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DO_Write1(int32_t CardNum, uint32_t Bit, int32_t Value) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    const uint8_t bit = uint8_t(Bit);
    if (bit >= BitCount) return ERROR_INVALID_INDEX;
    // wValue carries the bit in its high byte and the state in its low byte. Bit 2 with Value -1
    // sends 0x0201.
    return WriteDigital(CardNum, uint16_t(bit << 8 | (Value != 0 ? 1 : 0)), IndexOutputs);
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DO_ReadbackAll(int32_t CardNum, uint8_t* Value) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    if (const TResultCode fault = ClearOutput(Value)) return fault;
    // The zeroed buffer is also the data sent by the IN request.
    uint8_t reply[ReadbackSize] = {};
    uint32_t received = sizeof reply;
    if (VendorReadRequest(CardNum, ReqDigital, 0, IndexOutputs, received, reply) != ERROR_SUCCESS)
      return ERROR_INVALID_DATA;
    // The reply's first byte is its length; the output byte is its last.
    const uint32_t n = reply[0];
    // The length byte must be nonzero and within what arrived. A 3-byte reply starting with 3
    // stores reply[2].
    if (received < 2 || n == 0 || n > received) return ERROR_INVALID_DATA;
    return StoreResult(Value, reply[n - 1]);
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DO_SetPWM(int32_t CardNum, uint32_t PWMChannel, uint32_t Param, int32_t Duty) {
  return ResultOf([&]() -> TResultCode {
    // Only the low 16 bits of the channel count. Channel 2 gives wIndex 0x102, and 0xFEFF gives
    // 0xFFFF, which is refused.
    const uint16_t wIndex = uint16_t(PWMChannel) | PwmChannelBit;
    // The parameters are checked before the card, so a bad duty fails even on a closed card.
    if (Duty < DutyOff || Duty > DutyMax || wIndex == IndexDebounce) return ERROR_INVALID_PARAMETER;
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    // wValue is the duty's low byte over Param's low byte. Duty 100 with Param 3 sends 0x6403.
    return WriteDigital(CardNum, uint16_t((Duty & 0xFF) << 8 | uint8_t(Param)), wIndex);
  });
}

}  // extern "C"
