// Register, interrupt and DMA requests, and the PIO_ exports.
#include "veyra/PIOExports.h"

#include "veyra/CallerMemory.h"
#include "platform/rtl/FaultGuard.h"
#include "veyra.h"

namespace veyra {

namespace {

TRegisterRecord Record(uint8_t Width, uint16_t Offset, DWORD Data) { return TRegisterRecord{Offset, 1, Width, Data}; }

DWORD MaskToWidth(DWORD value, uint8_t Width) {
  switch (Width) {
    case 1:
      return value & 0xFFu;
    case 2:
      return value & 0xFFFFu;
    default:
      return value;
  }
}

}  // namespace

DWORD ReadRegister(uint8_t Width, uint16_t Offset, uint64_t iBoard) noexcept {
  return ExceptionsTo<DWORD>(InvalidRegisterValue, [&]() -> DWORD {
    if (CheckBoardIndex(iBoard) != ERROR_SUCCESS) return InvalidRegisterValue;
    TRegisterRecord record = Record(Width, Offset, 0);
    SetLastError(ERROR_SUCCESS);
    if (CallDriver(DeviceData[iBoard].hDevice, IoctlReadRegister, &record, sizeof record, &record, sizeof record,
                   nullptr, nullptr) != ERROR_SUCCESS)
      return InvalidRegisterValue;
    // The driver may leave whatever the bus gave in the bytes above the
    // register's width.
    return MaskToWidth(record.Data, Width);
  });
}

TResultCode WriteRegister(uint8_t Width, uint16_t Offset, DWORD Value, uint64_t iBoard) noexcept {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    TRegisterRecord record = Record(Width, Offset, Value);
    return CallDriver(DeviceData[iBoard].hDevice, IoctlWriteRegister, &record, sizeof record, &record, sizeof record,
                      nullptr, nullptr);
  });
}

TResultCode ReadRegisterBlock(DWORD IoControlCode, uint8_t Width, uint16_t Offset, uint64_t iBoard, DWORD Count,
                              void* pBuf) noexcept {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    TRegisterRecord record = Record(Width, Offset, 0);
    return CallDriver(DeviceData[iBoard].hDevice, IoControlCode, &record, sizeof record, pBuf, DWORD(Width * Count),
                      nullptr, nullptr);
  });
}

namespace {

// PIO_INS8/16/32. A single read goes as a plain register read; the element
// then holds the low bytes of whatever the read returned, the failure value
// included.
template <typename T>
TResultCode ReadRepeated(uint64_t iBoard, uint32_t Offset, uint32_t Count, T* pBuf) {
  return ResultOf([&]() -> TResultCode {
    if (Count != 1) return ReadRegisterBlock(IoctlReadRegisterBlock, sizeof(T), uint16_t(Offset), iBoard, Count, pBuf);
    const T value = T(ReadRegister(sizeof(T), uint16_t(Offset), iBoard));
    const TResultCode result = GetLastError();
    if (const TResultCode fault = RegisterBuffers.Store(pBuf, value)) return fault;
    return result;
  });
}

// PIO_OUTS8/16/32: only a single element is supported.
template <typename T>
TResultCode WriteRepeated(uint64_t iBoard, uint32_t Offset, uint32_t Count, const T* pBuf) {
  if (Count != 1) return ERROR_NOT_SUPPORTED;
  return ResultOf([&]() -> TResultCode {
    T value{};
    if (const TResultCode fault = RegisterBuffers.Load(pBuf, value)) return fault;
    return WriteRegister(sizeof(T), uint16_t(Offset), value, iBoard);
  });
}

// A request with no buffers, sent and waited for.
TResultCode SendBare(uint64_t iBoard, DWORD IoControlCode) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    return CallDriver(DeviceData[iBoard].hDevice, IoControlCode, nullptr, 0, nullptr, 0, nullptr, nullptr);
  });
}

// The driver completes an interrupt wait with error 18 when the interrupt
// came; that is a success.
TResultCode InterruptWaitResult(TResultCode error) { return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error; }

TResultCode WaitForIRQ(HANDLE hDevice) {
  // A request of its own record and event, like every request sent without
  // one, so waits on several threads or boards never complete each other's.
  const TResultCode result =
      InterruptWaitResult(CallDriver(hDevice, IoctlWaitForIRQ, nullptr, 0, nullptr, 0, nullptr, nullptr));
  SetLastError(result);
  return result;
}

}  // namespace

}  // namespace veyra

using namespace veyra;

extern "C" {

VEYRA_EXPORT uint32_t VEYRA_CALL PIO_In8(uint64_t iBoard, uint32_t Offset) {
  return ReadRegister(1, uint16_t(Offset), iBoard);
}
VEYRA_EXPORT uint32_t VEYRA_CALL PIO_In16(uint64_t iBoard, uint32_t Offset) {
  return ReadRegister(2, uint16_t(Offset), iBoard);
}
VEYRA_EXPORT uint32_t VEYRA_CALL PIO_In32(uint64_t iBoard, uint32_t Offset) {
  return ReadRegister(4, uint16_t(Offset), iBoard);
}

VEYRA_EXPORT TResultCode VEYRA_CALL PIO_Out8(uint64_t iBoard, uint32_t Offset, uint32_t Value) {
  return WriteRegister(1, uint16_t(Offset), Value & 0xFFu, iBoard);
}
VEYRA_EXPORT TResultCode VEYRA_CALL PIO_Out16(uint64_t iBoard, uint32_t Offset, uint32_t Value) {
  return WriteRegister(2, uint16_t(Offset), Value & 0xFFFFu, iBoard);
}
VEYRA_EXPORT TResultCode VEYRA_CALL PIO_Out32(uint64_t iBoard, uint32_t Offset, uint32_t Value) {
  return WriteRegister(4, uint16_t(Offset), Value, iBoard);
}

VEYRA_EXPORT TResultCode VEYRA_CALL PIO_INS8(uint64_t iBoard, uint32_t Offset, uint32_t Count, uint8_t* pBuf) {
  return ReadRepeated(iBoard, Offset, Count, pBuf);
}
VEYRA_EXPORT TResultCode VEYRA_CALL PIO_INS16(uint64_t iBoard, uint32_t Offset, uint32_t Count, uint16_t* pBuf) {
  return ReadRepeated(iBoard, Offset, Count, pBuf);
}
VEYRA_EXPORT TResultCode VEYRA_CALL PIO_INS32(uint64_t iBoard, uint32_t Offset, uint32_t Count, uint32_t* pBuf) {
  return ReadRepeated(iBoard, Offset, Count, pBuf);
}

VEYRA_EXPORT TResultCode VEYRA_CALL PIO_OUTS8(uint64_t iBoard, uint32_t Offset, uint32_t Count, const uint8_t* pBuf) {
  return WriteRepeated(iBoard, Offset, Count, pBuf);
}
VEYRA_EXPORT TResultCode VEYRA_CALL PIO_OUTS16(uint64_t iBoard, uint32_t Offset, uint32_t Count,
                                               const uint16_t* pBuf) {
  return WriteRepeated(iBoard, Offset, Count, pBuf);
}
VEYRA_EXPORT TResultCode VEYRA_CALL PIO_OUTS32(uint64_t iBoard, uint32_t Offset, uint32_t Count,
                                               const uint32_t* pBuf) {
  return WriteRepeated(iBoard, Offset, Count, pBuf);
}

VEYRA_EXPORT TResultCode VEYRA_CALL PIO_WaitForIRQ(uint64_t iBoard, uint32_t) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    return WaitForIRQ(DeviceData[iBoard].hDevice);
  });
}

VEYRA_EXPORT TResultCode VEYRA_CALL PIO_PollForIRQ(uint64_t iBoard, uint32_t) {
  return SendBare(iBoard, IoctlPollForIRQ);
}

// Called from another thread than the waiting one; the ended wait returns
// the error the driver gives it (995).
VEYRA_EXPORT TResultCode VEYRA_CALL PIO_AbortIRQWait(uint64_t iBoard, uint32_t) {
  return SendBare(iBoard, IoctlAbortIRQWait);
}

VEYRA_EXPORT TResultCode VEYRA_CALL PIO_DMAPiongControl(uint64_t iBoard, void* pBuf, uint32_t InSize,
                                                        uint32_t* pOutSize) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    // Without a size variable the reply gets no room: the control bytes
    // still go out.
    uint32_t outSize = 0;
    if (pOutSize != nullptr)
      if (const TResultCode fault = RegisterBuffers.Load(pOutSize, outSize)) return fault;
    DWORD replied = 0;
    const TResultCode result =
        CallDriver(DeviceData[iBoard].hDevice, IoctlDMAPiongControl, pBuf, InSize, pBuf, outSize, &replied, nullptr);
    if (pOutSize != nullptr)
      if (const TResultCode fault = RegisterBuffers.Store(pOutSize, uint32_t(replied))) return fault;
    return result;
  });
}

// The read is queued with the caller's record and stays the driver's until
// the caller completes it; without a record it is a blocking read.
VEYRA_EXPORT TResultCode VEYRA_CALL PIO_DMAPiongIn(uint64_t iBoard, void* pBuf, uint32_t BufSize,
                                                   struct _OVERLAPPED* pOverlapped) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    // Issuing the request reads the record's event and writes its status
    // without a guard of its own: a record the caller cannot provide would
    // fault there, so it is refused here, before the driver sees anything.
    if (pOverlapped != nullptr)
      if (const TResultCode fault = RegisterBuffers.Probe(pOverlapped, sizeof *pOverlapped)) return fault;
    return CallDriver(DeviceData[iBoard].hDevice, IoctlDMAPiongIn, nullptr, 0, pBuf, BufSize, nullptr, pOverlapped);
  });
}

VEYRA_EXPORT TResultCode VEYRA_CALL PIO_GetDeviceHandle(uint64_t iBoard, void** pHandle) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode fault = RegisterBuffers.Store<void*>(pHandle, nullptr)) return fault;
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    return RegisterBuffers.Store<void*>(pHandle, DeviceData[iBoard].hDevice);
  });
}

VEYRA_EXPORT TResultCode VEYRA_CALL PIO_QueryBARBase(uint64_t iBoard, uint32_t BAR, uint32_t* pBase) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    if (const TResultCode fault = BARBaseOutput.Of(pBase != nullptr && rtl::GuardedStore(pBase, uint32_t(0))))
      return fault;
    if (BAR > 5) return ERROR_INVALID_PARAMETER;
    DWORD word = BAR;
    const TResultCode result =
        CallDriver(DeviceData[iBoard].hDevice, IoctlQueryBARBase, &word, sizeof word, &word, sizeof word, nullptr,
                   nullptr);
    if (result == ERROR_SUCCESS)
      if (const TResultCode fault = BARBaseOutput.Store(pBase, uint32_t(word))) return fault;
    return result;
  });
}

}  // extern "C"
