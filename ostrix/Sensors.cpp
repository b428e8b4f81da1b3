// The sensor and analog exports: the card's temperature, humidity and four
// analog inputs, the enabling of those inputs, and the speaker.
#include "ostrix/BoardRequests.h"
#include "ostrix/Conversions.h"

namespace ostrix {

namespace {

constexpr uint8_t ReqBoard = 0x40;
// The analog inputs' enable request as a card's first reading sends it,
// and as the exports send it.
constexpr uint16_t IndexAutoEnable = 1;
constexpr uint16_t IndexAnalogSwitch = 0xFF01;
constexpr uint16_t IndexSpeakerOff = 0x8000;
constexpr uint16_t IndexSpeakerOn = 0x8001;
// The board reads a higher frequency as another request.
constexpr int32_t SpeakerMaxFreq = 0xFEFF;
constexpr uint32_t AnalogIndexCount = 6;
constexpr uint32_t AnalogRecordSize = 21;

TResultCode SwitchAnalogInputs(int32_t CardNum, uint16_t on) {
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  return VendorWriteRequest(CardNum, ReqBoard, on, IndexAnalogSwitch, 0, nullptr);
}

TResultCode ReadAnalog(int32_t CardNum, TAnalogBlock* pValues) {
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  if (const TResultCode fault = ClearOutput(pValues)) return fault;
  // A failed enable is sent again by the next reading; the reading itself
  // goes ahead.
  std::atomic<bool>& enabled = DeviceTable[CardNum].bAIEnabled;
  if (!enabled.load(std::memory_order_relaxed))
    enabled.store(VendorWriteRequest(CardNum, ReqBoard, 1, IndexAutoEnable, 0, nullptr) == ERROR_SUCCESS,
                  std::memory_order_relaxed);
  uint8_t record[AnalogRecordSize];
  if (!ReadInputStatus(CardNum, ModePeek, record, sizeof record)) return ERROR_INVALID_DATA;
  TAnalogBlock block;
  ConvertAnalogBlock(record + StatusAnalogWords, &block);
  return StoreResult(pValues, block);
}

}  // namespace

}  // namespace ostrix

using namespace ostrix;

extern "C" {

OSTRIX_EXPORT TResultCode OSTRIX_CALL AI_Enable(int32_t CardNum) {
  return ResultOf([&] { return SwitchAnalogInputs(CardNum, 1); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL AI_Disable(int32_t CardNum) {
  return ResultOf([&] { return SwitchAnalogInputs(CardNum, 0); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL AI_ReadAll(int32_t CardNum, TAnalogBlock* pValues) {
  return ResultOf([&] { return ReadAnalog(CardNum, pValues); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL AI_Read1(int32_t CardNum, uint32_t Index, double* Value) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode fault = ClearOutput(Value)) return fault;
    const uint8_t index = uint8_t(Index);
    if (index >= AnalogIndexCount) return ERROR_INVALID_INDEX;
    TAnalogBlock block;
    if (const TResultCode result = ReadAnalog(CardNum, &block)) return result;
    return StoreResult(Value, block.Values[index]);
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL Speaker_SetFreq(int32_t CardNum, int32_t Freq) {
  return ResultOf([&]() -> TResultCode {
    if (Freq < 0 || Freq > SpeakerMaxFreq) return ERROR_INVALID_PARAMETER;
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    return VendorWriteRequest(CardNum, ReqBoard, uint16_t(Freq), Freq == 0 ? IndexSpeakerOff : IndexSpeakerOn, 0,
                              nullptr);
  });
}

}  // extern "C"
