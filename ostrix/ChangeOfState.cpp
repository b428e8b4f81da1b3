// The change-of-state waits: a thread blocks until the card reports that
// its inputs changed, and another thread may end every such wait at once.
#include "ostrix/BoardRequests.h"
#include "ostrix/Conversions.h"

#include <algorithm>

namespace ostrix {

namespace {

// One packet as the card sends it; Length is the number of bytes received.
struct TCOSPacket {
  uint8_t Bytes[512];
  uint32_t Length;
};

// The packet bytes that the two waits read.
constexpr uint32_t COSInputsSize = StatusInputs + 1;
constexpr uint32_t COSFullSize = 27;
// Packet bytes that DI_WaitForCOSMulti hands on, in this order.
constexpr uint8_t COSBytesPassedOn[] = {StatusInputs, 21, 24, 26, StatusLatch1, StatusLatch2, 5};

TResultCode ReadCOSPacket(int32_t CardNum, TCOSPacket& Packet) {
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  return WaitForPacket(CardNum, EndpointChangeOfState, Packet.Bytes, sizeof Packet.Bytes, Packet.Length);
}

// Puts the next packet byte into the caller's copy while it has room.
void PutCOSByte(uint8_t* Buf, uint32_t Room, uint32_t& Filled, uint8_t Byte) {
  if (Filled < Room) Buf[Filled++] = Byte;
}

TResultCode COSWait(int32_t CardNum, uint8_t* Value) {
  if (const TResultCode fault = ClearOutput(Value)) return fault;
  TCOSPacket packet;
  if (const TResultCode result = ReadCOSPacket(CardNum, packet)) return result;
  if (packet.Length < COSInputsSize) return ERROR_INVALID_DATA;
  return StoreResult(Value, packet.Bytes[StatusInputs]);
}

TResultCode COSWaitMulti(int32_t CardNum, uint32_t* pTimestamp, int32_t BufSize, uint8_t* pBuf,
                         TAnalogBlock* pAnalog) {
  const bool copyBytes = pBuf != nullptr && BufSize > 0;
  // Every output given is cleared before the card is looked at.
  if (pTimestamp != nullptr)
    if (const TResultCode fault = ClearOutput(pTimestamp)) return fault;
  if (copyBytes && !rtl::GuardedZero(pBuf, uint32_t(BufSize))) return ERROR_NOACCESS;
  if (pAnalog != nullptr)
    if (const TResultCode fault = ClearOutput(pAnalog)) return fault;

  TCOSPacket packet;
  if (const TResultCode result = ReadCOSPacket(CardNum, packet)) return result;
  if (packet.Length < COSFullSize) return ERROR_INVALID_DATA;
  const uint8_t* b = packet.Bytes;
  if (pTimestamp != nullptr) {
    const uint32_t timestamp = b[StatusTimestamp] | b[StatusTimestamp + 1] << 8;
    if (const TResultCode fault = StoreResult(pTimestamp, timestamp)) return fault;
  }
  if (copyBytes) {
    uint8_t bytes[std::size(COSBytesPassedOn)];
    const uint32_t room = std::min<uint32_t>(uint32_t(BufSize), sizeof bytes);
    uint32_t filled = 0;
    for (const uint8_t at : COSBytesPassedOn) PutCOSByte(bytes, room, filled, b[at]);
    if (!rtl::GuardedWrite(pBuf, bytes, filled)) return ERROR_INTERNAL_ERROR;
  }
  if (pAnalog != nullptr) {
    TAnalogBlock block;
    ConvertAnalogBlock(b + StatusAnalogWords, &block);
    return StoreResult(pAnalog, block);
  }
  return ERROR_SUCCESS;
}

}  // namespace

}  // namespace ostrix

using namespace ostrix;

extern "C" {

OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_WaitForCOS(int32_t CardNum, uint8_t* Value) {
  return ResultOf([&] { return COSWait(CardNum, Value); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_WaitForCOSMulti(int32_t CardNum, uint32_t* pTimestamp, int32_t BufSize,
                                                        uint8_t* pBuf, TAnalogBlock* pAnalog) {
  return ResultOf([&] { return COSWaitMulti(CardNum, pTimestamp, BufSize, pBuf, pAnalog); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL DI_AbortCOSRequest(int32_t CardNum) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    return AbortPacketWaits(CardNum, EndpointChangeOfState);
  });
}

}  // extern "C"
