// The library's main module: its entry point and the stdcall twins.
#include "veyra/CoreExports.h"
#include "VeyraExportList.h"
#include "platform/rtl/ExportChecks.h"
#include "platform/rtl/LibraryEntry.h"
#include "veyra.h"

// The entry routines are named with their namespace because this module has no using-directive for
// veyra, and every definition below sits at global scope inside extern "C".
RTL_LIBRARY_ENTRY(veyra::InitializeLibrary, veyra::ProcessDetach)

// Each twin hands its arguments unchanged to the plain entry point and returns
// its result unchanged; every check, lock and result code is the plain one's.
extern "C" {

// With no arguments, the compiler would make this twin a bare jump to the
// plain entry point; it keeps the call and its own return, which the export
// check reads to prove the argument bytes each twin removes.
[[gnu::optimize("no-optimize-sibling-calls")]] VEYRA_EXPORT int64_t VEYRA_VBCALL VBBRD_GetHighestBoardIndex(void) {
  return BRD_GetHighestBoardIndex();
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBBRD_GetDeviceID(uint64_t iBoard, uint32_t* pDeviceID) {
  return BRD_GetDeviceID(iBoard, pDeviceID);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBBRD_GetNameA(uint64_t iBoard, uint32_t BufChars, char* pName,
                                                     uint32_t* pNameChars) {
  return BRD_GetNameA(iBoard, BufChars, pName, pNameChars);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBBRD_GetNameW(uint64_t iBoard, uint32_t BufChars, uint16_t* pName,
                                                     uint32_t* pNameChars) {
  return BRD_GetNameW(iBoard, BufChars, pName, pNameChars);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBBRD_GetSerialNumber(uint64_t iBoard, uint64_t* pSerial) {
  return BRD_GetSerialNumber(iBoard, pSerial);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBBRD_Reset(uint64_t iBoard) { return BRD_Reset(iBoard); }

// Through ReadRegister the success value comes back masked to one byte with the last error set to
// 0, while the failure value comes back unmasked with the reason in the last error, so a caller
// tells the two apart by the last error rather than by the value.
VEYRA_EXPORT uint32_t VEYRA_VBCALL VBPIO_In8(uint64_t iBoard, uint32_t Offset) { return PIO_In8(iBoard, Offset); }
VEYRA_EXPORT uint32_t VEYRA_VBCALL VBPIO_In16(uint64_t iBoard, uint32_t Offset) { return PIO_In16(iBoard, Offset); }
VEYRA_EXPORT uint32_t VEYRA_VBCALL VBPIO_In32(uint64_t iBoard, uint32_t Offset) { return PIO_In32(iBoard, Offset); }

// PIO_Out8 drops all but the low byte before the write: a Value of 0x1234 writes 0x34, and
// PIO_Out16 would write 0x1234 from 0x51234.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_Out8(uint64_t iBoard, uint32_t Offset, uint32_t Value) {
  return PIO_Out8(iBoard, Offset, Value);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_Out16(uint64_t iBoard, uint32_t Offset, uint32_t Value) {
  return PIO_Out16(iBoard, Offset, Value);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_Out32(uint64_t iBoard, uint32_t Offset, uint32_t Value) {
  return PIO_Out32(iBoard, Offset, Value);
}

// A Count of 1 is a plain register read, and its low byte is stored into pBuf[0] through the fault
// guard. Any other Count goes as one block request of Count elements straight into pBuf, so Count
// 4 here asks the driver for 4 bytes.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_INS8(uint64_t iBoard, uint32_t Offset, uint32_t Count, uint8_t* pBuf) {
  return PIO_INS8(iBoard, Offset, Count, pBuf);
}
// Each element is two bytes wide, so Count 4 gives the driver a reply size of 8 bytes, and Count 1
// stores the low two bytes of a single read.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_INS16(uint64_t iBoard, uint32_t Offset, uint32_t Count, uint16_t* pBuf) {
  return PIO_INS16(iBoard, Offset, Count, pBuf);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_INS32(uint64_t iBoard, uint32_t Offset, uint32_t Count, uint32_t* pBuf) {
  return PIO_INS32(iBoard, Offset, Count, pBuf);
}

// Any Count but 1 returns ERROR_NOT_SUPPORTED before the board index or pBuf is looked at. With
// Count 1 the element is read through the fault guard, so an unreadable pBuf fails without any
// register write.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_OUTS8(uint64_t iBoard, uint32_t Offset, uint32_t Count,
                                                  const uint8_t* pBuf) {
  return PIO_OUTS8(iBoard, Offset, Count, pBuf);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_OUTS16(uint64_t iBoard, uint32_t Offset, uint32_t Count,
                                                   const uint16_t* pBuf) {
  return PIO_OUTS16(iBoard, Offset, Count, pBuf);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_OUTS32(uint64_t iBoard, uint32_t Offset, uint32_t Count,
                                                   const uint32_t* pBuf) {
  return PIO_OUTS32(iBoard, Offset, Count, pBuf);
}

// The plain export ignores the second argument. The driver's 18 for an interrupt that came is
// turned into success, and the outcome is also left in the last error.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_WaitForIRQ(uint64_t iBoard, uint32_t Unused) {
  return PIO_WaitForIRQ(iBoard, Unused);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_PollForIRQ(uint64_t iBoard, uint32_t Unused) {
  return PIO_PollForIRQ(iBoard, Unused);
}
// The plain export sends a request with no buffers, and this call returns that request's result,
// which is separate from the result the ended wait receives.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_AbortIRQWait(uint64_t iBoard, uint32_t Unused) {
  return PIO_AbortIRQWait(iBoard, Unused);
}

// pBuf carries the InSize control bytes out and takes the reply, with *pOutSize on entry as the
// room. *pOutSize is then overwritten with the byte count the driver gave back, even when the
// request failed.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_DMAPiongControl(uint64_t iBoard, void* pBuf, uint32_t InSize,
                                                            uint32_t* pOutSize) {
  return PIO_DMAPiongControl(iBoard, pBuf, InSize, pOutSize);
}
// With a record, the driver fills pBuf later, so pBuf must stay valid until the caller completes
// the read. The record itself is probed first, so an unreadable record fails with nothing sent.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_DMAPiongIn(uint64_t iBoard, void* pBuf, uint32_t BufSize,
                                                       struct _OVERLAPPED* pOverlapped) {
  return PIO_DMAPiongIn(iBoard, pBuf, BufSize, pOverlapped);
}
// *pHandle is set to null before the board is checked, so a bad index leaves it null. An
// unwritable pHandle fails first, before the board index is looked at.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_GetDeviceHandle(uint64_t iBoard, void** pHandle) {
  return PIO_GetDeviceHandle(iBoard, pHandle);
}
// *pBase is zeroed before BAR is checked, so a BAR above 5 returns 87 with 0 stored. The driver
// receives the BAR number and answers in the same word, which is stored only when the request
// succeeds.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBPIO_QueryBARBase(uint64_t iBoard, uint32_t BAR, uint32_t* pBase) {
  return PIO_QueryBARBase(iBoard, BAR, pBase);
}

VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_SetRange1(uint64_t iBoard, uint32_t iSequencer, uint32_t Ch,
                                                      uint32_t RangeCode) {
  return ADC_SetRange1(iBoard, iSequencer, Ch, RangeCode);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_SetRangeAll(uint64_t iBoard, uint32_t iSequencer, uint32_t Count,
                                                        const uint32_t* pRanges) {
  return ADC_SetRangeAll(iBoard, iSequencer, Count, pRanges);
}
// Hz is a double passed by value, so the argument bytes this twin removes include all eight of it.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_SetRate(uint64_t iBoard, uint32_t iSequencer, double Hz) {
  return ADC_SetRate(iBoard, iSequencer, Hz);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_GetRate(uint64_t iBoard, uint32_t iSequencer, double* pHz) {
  return ADC_GetRate(iBoard, iSequencer, pHz);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_SetChannelCount(uint64_t iBoard, uint32_t iSequencer, uint32_t Count) {
  return ADC_SetChannelCount(iBoard, iSequencer, Count);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_SetDifferential(uint64_t iBoard, uint32_t bDifferential) {
  return ADC_SetDifferential(iBoard, bDifferential);
}

// The argument order is the plain export's, with the output pointer pV placed before Ch and
// RangeCode.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_GetImmediateV(uint64_t iBoard, uint32_t iSequencer, double* pV,
                                                          uint32_t Ch, uint32_t RangeCode) {
  return ADC_GetImmediateV(iBoard, iSequencer, pV, Ch, RangeCode);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_GetImmediateRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t* pRaw,
                                                            uint32_t Ch, uint32_t RangeCode) {
  return ADC_GetImmediateRaw(iBoard, iSequencer, pRaw, Ch, RangeCode);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_GetImmediateScanV(uint64_t iBoard, double* pV, uint32_t RangeCode) {
  return ADC_GetImmediateScanV(iBoard, pV, RangeCode);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_GetImmediateScanRaw(uint64_t iBoard, uint32_t* pRaw,
                                                                uint32_t RangeCode) {
  return ADC_GetImmediateScanRaw(iBoard, pRaw, RangeCode);
}

VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_ConfigureAcquire(uint64_t iBoard, uint32_t iSequencer,
                                                             uint32_t ChunkingType, uint32_t Chunk) {
  return ADC_ConfigureAcquire(iBoard, iSequencer, ChunkingType, Chunk);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_SetCallback(uint64_t iBoard, uint32_t iSequencer, uint32_t CallbackType,
                                                        void* pCallback) {
  return ADC_SetCallback(iBoard, iSequencer, CallbackType, pCallback);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_AcquireBlock(uint64_t iBoard, uint32_t iSequencer, uint32_t SampleCt) {
  return ADC_AcquireBlock(iBoard, iSequencer, SampleCt);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_AcquireStream(uint64_t iBoard, uint32_t iSequencer) {
  return ADC_AcquireStream(iBoard, iSequencer);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_AcquireEnd(uint64_t iBoard, uint32_t iSequencer) {
  return ADC_AcquireEnd(iBoard, iSequencer);
}

VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_GetDataV(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                                     uint32_t* pDataCt, double* pData, uint16_t* pStatus,
                                                     uint16_t* pTimestamp) {
  return ADC_GetDataV(iBoard, iSequencer, DataCt, pDataCt, pData, pStatus, pTimestamp);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_GetDataCounts(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                                          uint32_t* pDataCt, uint16_t* pData, uint16_t* pStatus,
                                                          uint16_t* pTimestamp) {
  return ADC_GetDataCounts(iBoard, iSequencer, DataCt, pDataCt, pData, pStatus, pTimestamp);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_GetDataRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                                       uint32_t* pDataCt, uint32_t* pData) {
  return ADC_GetDataRaw(iBoard, iSequencer, DataCt, pDataCt, pData);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_PollData(uint64_t iBoard, uint32_t iSequencer) {
  return ADC_PollData(iBoard, iSequencer);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBADC_ClearData(uint64_t iBoard, uint32_t iSequencer) {
  return ADC_ClearData(iBoard, iSequencer);
}

VEYRA_EXPORT TResultCode VEYRA_VBCALL VBDAC_SetRange1(uint64_t iBoard, uint32_t Ch, uint32_t RangeCode) {
  return DAC_SetRange1(iBoard, Ch, RangeCode);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBDAC_SetRangeAll(uint64_t iBoard, uint32_t Count, const uint32_t* pRanges) {
  return DAC_SetRangeAll(iBoard, Count, pRanges);
}
// Counts stays 64 bits wide, as in DAC_OutputCounts, so the argument bytes this twin removes count
// all eight of it.
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBDAC_OutputCounts(uint64_t iBoard, uint32_t Ch, uint64_t Counts) {
  return DAC_OutputCounts(iBoard, Ch, Counts);
}
VEYRA_EXPORT TResultCode VEYRA_VBCALL VBDAC_OutputV(uint64_t iBoard, uint32_t Ch, double Volts) {
  return DAC_OutputV(iBoard, Ch, Volts);
}

}  // extern "C"

// The export list, the public header and the twins must agree.
namespace {
// This defines TwinOf for the VEYRA_VBCALL convention used by the checks below, and the unnamed
// namespace keeps it local to this module.
RTL_DEFINE_TWIN_OF(VEYRA_VBCALL)
}  // namespace

// Each list entry supplies an export's name and the argument bytes its twin removes. A new export
// therefore needs a twin above, an entry in the list and a matching byte count.
#define VEYRA_CHECK_EXPORT(name, bytes) RTL_CHECK_EXPORT(TwinOf, name, bytes)
Veyra_EXPORT_LIST(VEYRA_CHECK_EXPORT)
#undef VEYRA_CHECK_EXPORT
