// The library's main module: its entry point and the stdcall twins.
#include <type_traits>

#include "ostrix/CoreExports.h"
#include "OstrixExportList.h"
#include "ostrix.h"
#include "platform/rtl/ExportChecks.h"
#include "platform/rtl/LibraryEntry.h"

// Hands the macro InitializeLibrary for start-up and ProcessDetach for detach. At detach,
// ProcessDetach releases the card records, or leaves them to the system when the process is
// ending.
RTL_LIBRARY_ENTRY(ostrix::InitializeLibrary, ostrix::ProcessDetach)

// Each twin hands its arguments to the plain entry point and returns its
// result unchanged; every check and result code is the plain one's. A twin
// passes a byte or 16-bit argument on zero-extended from its low bits,
// which are all the plain entry point reads.
extern "C" {

// With no arguments, the compiler would make a twin a bare jump to the
// plain entry point; these keep the call and their own return, which the
// export check reads to prove the argument bytes each twin removes.
[[gnu::optimize("no-optimize-sibling-calls")]] OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBOstrix_CloseAll(void) {
  return Ostrix_CloseAll();
}
// A 32-bit argument needs no narrowing and is handed on as it is.
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBOstrix_CloseCard(int32_t CardNum) { return Ostrix_CloseCard(CardNum); }

OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBGenericVendorRead(int32_t CardNum, uint32_t Request, uint32_t wValue,
                                                            uint32_t wIndex, uint32_t* DataSize, void* pData) {
  // Request keeps its low 8 bits and wValue and wIndex their low 16, so wValue 0x12345 reaches the
  // plain call as 0x2345. DataSize stays a pointer, which the plain call updates in place.
  return GenericVendorRead(CardNum, uint8_t(Request), uint16_t(wValue), uint16_t(wIndex), DataSize, pData);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBGenericVendorWrite(int32_t CardNum, uint32_t Request, uint32_t wValue,
                                                             uint32_t wIndex, uint32_t DataSize, const void* pData) {
  return GenericVendorWrite(CardNum, uint8_t(Request), uint16_t(wValue), uint16_t(wIndex), DataSize, pData);
}
// PipeID and DataSize are handed on whole. The plain bulk calls do their own checks.
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBOrv_GenericBulkIn(int32_t CardNum, uint32_t PipeID, void* pData,
                                                            uint32_t DataSize, uint32_t* BytesDone) {
  return Orv_GenericBulkIn(CardNum, PipeID, pData, DataSize, BytesDone);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBOrv_GenericBulkOut(int32_t CardNum, uint32_t PipeID, void* pData,
                                                             uint32_t DataSize, uint32_t* BytesDone) {
  return Orv_GenericBulkOut(CardNum, PipeID, pData, DataSize, BytesDone);
}
// The reset takes only the card number, so the twin adds nothing.
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBOstrix_ResetChip(int32_t CardNum) { return Ostrix_ResetChip(CardNum); }

[[gnu::optimize("no-optimize-sibling-calls")]] OSTRIX_EXPORT int32_t OSTRIX_VBCALL VBGetNumCards(void) {
  // GetNumCards answers a count rather than a result code, and the twin returns it unchanged.
  return GetNumCards();
}
// Every output pointer is passed through unchanged, so the twin writes exactly what the plain call
// writes.
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBQueryCardInfo(int32_t CardNum, uint32_t* pPID, uint32_t* pBase,
                                                        uint32_t* pNameSize, char* pName) {
  return QueryCardInfo(CardNum, pPID, pBase, pNameSize, pName);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBQueryCardID(int32_t CardNum, uint32_t* pPID) {
  return QueryCardID(CardNum, pPID);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBQueryCardName(int32_t CardNum, uint32_t* pNameSize, char* pName) {
  return QueryCardName(CardNum, pNameSize, pName);
}
// The 64-bit serial is passed by value, whole.
OSTRIX_EXPORT int32_t OSTRIX_VBCALL VBGetDeviceBySerialNumber(uint64_t Serial) {
  return GetDeviceBySerialNumber(Serial);
}
OSTRIX_EXPORT int32_t OSTRIX_VBCALL VBGetDeviceByEEPROMByte(uint32_t Byte) {
  // Only the byte's low 8 bits reach the plain call, so 0x1AB arrives as 0xAB.
  return GetDeviceByEEPROMByte(uint8_t(Byte));
}
OSTRIX_EXPORT int32_t OSTRIX_VBCALL VBGetDeviceByEEPROMData(uint32_t Arg1, uint32_t Arg2, uint32_t Arg3) {
  // Three 32-bit values passed through without change.
  return GetDeviceByEEPROMData(Arg1, Arg2, Arg3);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBCustomEEPROMRead(uint32_t Arg1, uint32_t Arg2, uint32_t Arg3,
                                                           uint32_t Arg4) {
  // Four 32-bit values handed on, none narrowed.
  return CustomEEPROMRead(Arg1, Arg2, Arg3, Arg4);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBCustomEEPROMWrite(uint32_t Arg1, uint32_t Arg2, uint32_t Arg3,
                                                            uint32_t Arg4) {
  return CustomEEPROMWrite(Arg1, Arg2, Arg3, Arg4);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBQuerySerialNumber(int32_t CardNum, uint64_t* pSerial) {
  return QuerySerialNumber(CardNum, pSerial);
}

OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDGInit(int32_t CardNum) { return WDGInit(CardNum); }
// The time-out travels by pointer, as it does in the plain call.
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_SetTimeout(int32_t CardNum, double* TimeoutMs) {
  return WDG_SetTimeout(CardNum, TimeoutMs);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_SetResetDuration(int32_t CardNum, double* DurationMs) {
  return WDG_SetResetDuration(CardNum, DurationMs);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_Pet(int32_t CardNum) { return WDG_Pet(CardNum); }
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_Start(int32_t CardNum) { return WDG_Start(CardNum); }
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_Stop(int32_t CardNum) { return WDG_Stop(CardNum); }
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_ReadTemp(int32_t CardNum, double* TempF) {
  return WDG_ReadTemp(CardNum, TempF);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_ReadStatus(int32_t CardNum, uint32_t* Status) {
  return WDG_ReadStatus(CardNum, Status);
}
// Like the other argument-free twins, this one keeps its call and its own return for the export
// check.
[[gnu::optimize("no-optimize-sibling-calls")]] OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_EmergencyReboot(void) {
  return WDG_EmergencyReboot();
}
// The twin returns only when the plain wait returns.
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_WaitForEvent(int32_t CardNum) { return WDG_WaitForEvent(CardNum); }
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_AbortEventRequest(int32_t CardNum) {
  return WDG_AbortEventRequest(CardNum);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBWDG_HandleEvent(int32_t CardNum, uint32_t Action) {
  // Action is handed on whole. Any range check is the plain call's.
  return WDG_HandleEvent(CardNum, Action);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_ReadTimestamp(int32_t CardNum, uint16_t* Timestamp) {
  return DI_ReadTimestamp(CardNum, Timestamp);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_ReadAll(int32_t CardNum, uint8_t* Value) {
  return DI_ReadAll(CardNum, Value);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_Read1(int32_t CardNum, uint32_t Bit, int32_t* Value) {
  // The plain call reads only Bit's low byte, so narrowing here changes nothing: 0x103 names bit 3
  // either way.
  return DI_Read1(CardNum, uint8_t(Bit), Value);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_ReadLatched(int32_t CardNum, uint8_t* Latch1, uint8_t* Latch2) {
  return DI_ReadLatched(CardNum, Latch1, Latch2);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_PeekAll(int32_t CardNum, uint8_t* Value) {
  return DI_PeekAll(CardNum, Value);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_Peek1(int32_t CardNum, uint32_t Bit, int32_t* Value) {
  return DI_Peek1(CardNum, uint8_t(Bit), Value);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_SetDebounceAll(int32_t CardNum, uint32_t Debounce) {
  // Debounce is narrowed to the low byte, which is all the plain call sends.
  return DI_SetDebounceAll(CardNum, uint8_t(Debounce));
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_SetDebounce1(int32_t CardNum, uint32_t Bit, uint32_t Debounce) {
  return DI_SetDebounce1(CardNum, uint8_t(Bit), uint8_t(Debounce));
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_SetDebounceSome(int32_t CardNum, uint32_t Mask, uint32_t Debounce) {
  return DI_SetDebounceSome(CardNum, uint8_t(Mask), uint8_t(Debounce));
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDO_WriteAll(int32_t CardNum, uint32_t Value) {
  // The output byte is narrowed here, and the plain call narrows it the same way.
  return DO_WriteAll(CardNum, uint8_t(Value));
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDO_Write1(int32_t CardNum, uint32_t Bit, int32_t Value) {
  // Value is passed whole, because the plain call tests it for nonzero and narrowing could turn
  // 0x100 into 0.
  return DO_Write1(CardNum, uint8_t(Bit), Value);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDO_ReadbackAll(int32_t CardNum, uint8_t* Value) {
  return DO_ReadbackAll(CardNum, Value);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDO_SetPWM(int32_t CardNum, uint32_t PWMChannel, uint32_t Param,
                                                    int32_t Duty) {
  // PWMChannel and Duty stay whole, so the plain call's range checks still see -1..254 and the
  // 0xFFFF channel. Only Param is narrowed.
  return DO_SetPWM(CardNum, PWMChannel, uint8_t(Param), Duty);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_WaitForCOS(int32_t CardNum, uint8_t* Value) {
  return DI_WaitForCOS(CardNum, Value);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_WaitForCOSMulti(int32_t CardNum, uint32_t* pTimestamp, int32_t BufSize,
                                                             uint8_t* pBuf, TAnalogBlock* pAnalog) {
  // BufSize stays signed and is handed on unchanged.
  return DI_WaitForCOSMulti(CardNum, pTimestamp, BufSize, pBuf, pAnalog);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBDI_AbortCOSRequest(int32_t CardNum) { return DI_AbortCOSRequest(CardNum); }
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBAI_Enable(int32_t CardNum) { return AI_Enable(CardNum); }
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBAI_Disable(int32_t CardNum) { return AI_Disable(CardNum); }
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBAI_ReadAll(int32_t CardNum, TAnalogBlock* pValues) {
  return AI_ReadAll(CardNum, pValues);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBAI_Read1(int32_t CardNum, uint32_t Index, double* Value) {
  // Index is narrowed to its low byte before the plain call.
  return AI_Read1(CardNum, uint8_t(Index), Value);
}
OSTRIX_EXPORT TResultCode OSTRIX_VBCALL VBSpeaker_SetFreq(int32_t CardNum, int32_t Freq) {
  // Freq stays a signed 32-bit value.
  return Speaker_SetFreq(CardNum, Freq);
}

}  // extern "C"

// The export list, the public header and the twins must agree; every other
// name of a function is declared as the function is.
namespace {
// Defines TwinOf for the checks below. The unnamed namespace keeps it local to this file.
RTL_DEFINE_TWIN_OF(OSTRIX_VBCALL)
}  // namespace

// Each export-list entry gives a name and a byte count. RTL_CHECK_EXPORT checks both with TwinOf.
#define OSTRIX_CHECK_EXPORT(name, bytes) RTL_CHECK_EXPORT(TwinOf, name, bytes)
// Expands one check per entry of the export list, so an entry whose twin or declaration disagrees
// is caught at build time.
Ostrix_EXPORT_LIST(OSTRIX_CHECK_EXPORT)
#undef OSTRIX_CHECK_EXPORT

#define OSTRIX_CHECK_ALIAS(alias, name, bytes)                                             \
  static_assert(std::is_same_v<decltype(&alias), decltype(&name)> &&                       \
                    std::is_same_v<decltype(&VB##alias), decltype(&VB##name)>,             \
                #alias " is not declared as " #name);
Ostrix_EXPORT_ALIASES(OSTRIX_CHECK_ALIAS)
#undef OSTRIX_CHECK_ALIAS
