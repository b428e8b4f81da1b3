/*
 * Defines, with C linkage, each Veyra export that the form under test calls, as a single call
 * through LoadedVeyra with the same result type, so the program binds to these definitions and
 * every result code, count and out-parameter comes from the library the test loaded. Nothing here
 * holds state of its own. The pointer must be set before any forwarder runs, since each one
 * dereferences it without a check.
 */
#include "tests/logger/VeyraByName.h"

namespace loggertest {

// Starts null; a test points it at its loaded library before the form makes its first device call.
veyratest::VeyraLib* LoadedVeyra = nullptr;

}  // namespace loggertest

using loggertest::LoadedVeyra;

extern "C" {

// The board count arrives as a signed 64-bit value here, as the loaded library returns it.
int64_t BRD_GetHighestBoardIndex(void) { return LoadedVeyra->BRD_GetHighestBoardIndex(); }
TResultCode BRD_GetNameA(uint64_t iBoard, uint32_t BufChars, char* pName, uint32_t* pNameChars) {
  return LoadedVeyra->BRD_GetNameA(iBoard, BufChars, pName, pNameChars);
}
TResultCode BRD_Reset(uint64_t iBoard) { return LoadedVeyra->BRD_Reset(iBoard); }
TResultCode ADC_SetRange1(uint64_t iBoard, uint32_t iSequencer, uint32_t Ch, uint32_t RangeCode) {
  return LoadedVeyra->ADC_SetRange1(iBoard, iSequencer, Ch, RangeCode);
}
TResultCode ADC_SetRate(uint64_t iBoard, uint32_t iSequencer, double Hz) {
  return LoadedVeyra->ADC_SetRate(iBoard, iSequencer, Hz);
}
uint32_t PIO_In32(uint64_t iBoard, uint32_t Offset) { return LoadedVeyra->PIO_In32(iBoard, Offset); }
TResultCode PIO_Out8(uint64_t iBoard, uint32_t Offset, uint32_t Value) {
  return LoadedVeyra->PIO_Out8(iBoard, Offset, Value);
}
TResultCode PIO_Out16(uint64_t iBoard, uint32_t Offset, uint32_t Value) {
  return LoadedVeyra->PIO_Out16(iBoard, Offset, Value);
}
TResultCode PIO_Out32(uint64_t iBoard, uint32_t Offset, uint32_t Value) {
  return LoadedVeyra->PIO_Out32(iBoard, Offset, Value);
}
TResultCode PIO_PollForIRQ(uint64_t iBoard, uint32_t Unused) { return LoadedVeyra->PIO_PollForIRQ(iBoard, Unused); }
TResultCode PIO_DMAPiongControl(uint64_t iBoard, void* pBuf, uint32_t InSize, uint32_t* pOutSize) {
  return LoadedVeyra->PIO_DMAPiongControl(iBoard, pBuf, InSize, pOutSize);
}
TResultCode PIO_DMAPiongIn(uint64_t iBoard, void* pBuf, uint32_t BufSize, struct _OVERLAPPED* pOverlapped) {
  return LoadedVeyra->PIO_DMAPiongIn(iBoard, pBuf, BufSize, pOverlapped);
}
TResultCode PIO_GetDeviceHandle(uint64_t iBoard, void** pHandle) {
  return LoadedVeyra->PIO_GetDeviceHandle(iBoard, pHandle);
}

}  // extern "C"
