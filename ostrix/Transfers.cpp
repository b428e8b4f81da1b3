// The USB transfer layer: control transfers (vendor and standard requests),
// bulk transfers and pipe aborts through the card driver's three I/O
// controls, and the exports that hand them to clients.
#include "ostrix/CoreExports.h"
#include "platform/rtl/FaultGuard.h"

#include <cstring>
#include <vector>

namespace ostrix {

namespace {

// Every control transfer gives the driver the same time-out.
constexpr uint32_t ControlTimeOut = 42;

TTransferHeader ControlHeader(uint8_t bmRequestType, uint8_t Request, uint16_t wValue, uint16_t wIndex,
                              uint16_t wLength) {
  TTransferHeader header{};
  header.bmRequestType = bmRequestType;
  header.bRequest = Request;
  header.wValue = wValue;
  header.wIndex = wIndex;
  header.wLength = wLength;
  header.TimeOut = ControlTimeOut;
  header.DataOffset = sizeof(TTransferHeader);
  header.DataLength = wLength;
  return header;
}

// The error of a request that failed; the system may give none.
TResultCode FailureOf(DWORD e) { return e != ERROR_SUCCESS ? e : ERROR_GEN_FAILURE; }

// One I/O control, sent without an OVERLAPPED record: the call returns when
// the driver has completed the request. False with the system's error in e.
bool SendRequest(HANDLE hDevice, DWORD code, void* pIn, DWORD inSize, void* pOut, DWORD outSize, DWORD& bytes,
                 DWORD& e) {
  bytes = 0;
  if (DeviceIoControl(hDevice, code, pIn, inSize, pOut, outSize, &bytes, nullptr)) return true;
  e = GetLastError();
  return false;
}

// A control transfer: the header and DataSize bytes of pData in one buffer
// that the driver reads and answers in. For an IN request, DataSize becomes
// the reply's length and the reply replaces pData's first bytes. Returns the
// result of a fault on the caller's buffer (998), or 0 with `sent` telling
// whether the driver completed the request, e its error otherwise.
struct TControlOutcome {
  TResultCode fault = ERROR_SUCCESS;
  bool sent = false;
  DWORD e = 0;
};

TControlOutcome ControlTransfer(HANDLE hDevice, uint8_t bmRequestType, uint8_t Request, uint16_t wValue,
                                uint16_t wIndex, uint32_t& DataSize, void* pData) {
  TControlOutcome outcome;
  std::vector<uint8_t> buffer(sizeof(TTransferHeader) + size_t(DataSize));
  if (!rtl::GuardedRead(buffer.data() + sizeof(TTransferHeader), pData, DataSize)) {
    outcome.fault = ERROR_NOACCESS;
    return outcome;
  }
  const TTransferHeader header = ControlHeader(bmRequestType, Request, wValue, wIndex, uint16_t(DataSize));
  std::memcpy(buffer.data(), &header, sizeof header);
  DWORD bytes = 0;
  const DWORD size = DWORD(buffer.size());
  outcome.sent = SendRequest(hDevice, IoctlControlTransfer, buffer.data(), size, buffer.data(), size, bytes, outcome.e);
  if (!outcome.sent || (bmRequestType & 0x80) == 0) return outcome;
  const DWORD n = bytes < size ? bytes : size;
  const uint32_t received = n > sizeof(TTransferHeader) ? n - sizeof(TTransferHeader) : 0;
  if (!rtl::GuardedWrite(pData, buffer.data() + sizeof(TTransferHeader), received)) {
    outcome.fault = ERROR_NOACCESS;
    return outcome;
  }
  DataSize = received;
  return outcome;
}

// The vendor request on the calling thread's handle for the card.
TControlOutcome VendorRequest(int32_t CardNum, uint8_t bmRequestType, uint8_t Request, uint16_t wValue,
                              uint16_t wIndex, uint32_t& DataSize, void* pData, TResultCode& refused) {
  const THandleLease lease = GetThreadDeviceHandle(CardNum);
  refused = lease.Refused();
  if (refused != ERROR_SUCCESS) return {};
  TControlOutcome outcome = ControlTransfer(lease.Handle(), bmRequestType, Request, wValue, wIndex, DataSize, pData);
  if (!outcome.sent) outcome.e = lease.ErrorOf(outcome.e);
  return outcome;
}

// The bulk transfer of both bulk exports: the direction is the endpoint's.
TResultCode BulkTransfer(int32_t CardNum, uint32_t PipeID, void* pData, uint32_t DataSize, uint32_t* BytesDone) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    // Proved writable before anything goes out: a transfer that the card
    // has carried out must be able to report its count.
    if (!rtl::GuardedStore(BytesDone, uint32_t{0})) return ERROR_NOACCESS;
    TTransferHeader header{};
    header.EndpointAddress = uint8_t(PipeID);
    DWORD done = 0;
    DWORD e = 0;
    bool sent;
    {
      const THandleLease lease = GetThreadDeviceHandle(CardNum);
      if (const TResultCode refused = lease.Refused()) return refused;
      sent = SendRequest(lease.Handle(), IoctlBulkTransfer, &header, sizeof header, pData, DataSize, done, e);
      if (!sent) e = lease.ErrorOf(e);
    }
    if (sent && done > DataSize) done = DataSize;
    if (!rtl::GuardedStore(BytesDone, uint32_t(done))) return ERROR_NOACCESS;
    return sent ? ERROR_SUCCESS : TranslateLastError(CardNum, e);
  });
}

}  // namespace

namespace {

TResultCode VendorRead(int32_t CardNum, uint8_t Request, uint16_t wValue, uint16_t wIndex, uint32_t& DataSize,
                       void* pData, bool translate) {
  if (DataSize > MaxControlData) return ERROR_INVALID_PARAMETER;
  TResultCode refused = ERROR_SUCCESS;
  const TControlOutcome outcome = VendorRequest(CardNum, 0xC0, Request, wValue, wIndex, DataSize, pData, refused);
  if (refused != ERROR_SUCCESS) return refused;
  if (outcome.fault != ERROR_SUCCESS) return outcome.fault;
  if (outcome.sent) return ERROR_SUCCESS;
  return translate ? TranslateLastError(CardNum, outcome.e) : FailureOf(outcome.e);
}

}  // namespace

TResultCode VendorReadRequest(int32_t CardNum, uint8_t Request, uint16_t wValue, uint16_t wIndex, uint32_t& DataSize,
                              void* pData) {
  // A failed read closes nothing, whatever its error: the next write or
  // bulk transfer on the card meets the unplug translation.
  return VendorRead(CardNum, Request, wValue, wIndex, DataSize, pData, false);
}

TResultCode VendorReadTranslated(int32_t CardNum, uint8_t Request, uint16_t wValue, uint16_t wIndex,
                                 uint32_t& DataSize, void* pData) {
  return VendorRead(CardNum, Request, wValue, wIndex, DataSize, pData, true);
}

TResultCode VendorWriteRequest(int32_t CardNum, uint8_t Request, uint16_t wValue, uint16_t wIndex, uint32_t DataSize,
                               const void* pData) {
  if (DataSize > MaxControlData) return ERROR_INVALID_PARAMETER;
  TResultCode refused = ERROR_SUCCESS;
  const TControlOutcome outcome =
      VendorRequest(CardNum, 0x40, Request, wValue, wIndex, DataSize, const_cast<void*>(pData), refused);
  if (refused != ERROR_SUCCESS) return refused;
  if (outcome.fault != ERROR_SUCCESS) return outcome.fault;
  return outcome.sent ? ERROR_SUCCESS : TranslateLastError(CardNum, outcome.e);
}

TResultCode ControlReadOnHandle(HANDLE hDevice, uint8_t RequestTypeBits, uint8_t Request, uint16_t wValue,
                                uint16_t wIndex, uint32_t& DataSize, void* pData) {
  if (DataSize > MaxControlData) return ERROR_INVALID_PARAMETER;
  const TControlOutcome outcome =
      ControlTransfer(hDevice, uint8_t(RequestTypeBits | 0x80), Request, wValue, wIndex, DataSize, pData);
  if (outcome.fault != ERROR_SUCCESS) return outcome.fault;
  return outcome.sent ? ERROR_SUCCESS : FailureOf(outcome.e);
}

TResultCode AbortPipe(int32_t CardNum, uint8_t EndpointAddress) {
  const THandleLease lease = GetThreadDeviceHandle(CardNum);
  if (const TResultCode refused = lease.Refused()) return refused;
  DWORD bytes = 0;
  DWORD e = 0;
  return SendRequest(lease.Handle(), IoctlAbortPipe, &EndpointAddress, 1, nullptr, 0, bytes, e)
             ? ERROR_SUCCESS
             : FailureOf(lease.ErrorOf(e));
}

namespace {

std::atomic<uint32_t>& AbortFlag(int32_t CardNum, uint8_t Endpoint) {
  return DeviceTable[CardNum].EndpointAbort[Endpoint & (EndpointCount - 1)];
}

}  // namespace

TResultCode WaitForPacket(int32_t CardNum, uint8_t Endpoint, uint8_t* Packet, uint32_t Size, uint32_t& Received) {
  Received = 0;
  const TResultCode result = BulkTransfer(CardNum, Endpoint, Packet, Size, &Received);
  // Taken whatever the transfer gave: a flag left behind by an abort that
  // failed its transfer would turn the next real packet into 995, and the
  // event it carried would be lost.
  const bool aborted = AbortFlag(CardNum, Endpoint).exchange(0) != 0;
  if (result != ERROR_SUCCESS) return result;
  return aborted ? ERROR_OPERATION_ABORTED : ERROR_SUCCESS;
}

TResultCode AbortPacketWaits(int32_t CardNum, uint8_t Endpoint) {
  AbortFlag(CardNum, Endpoint).exchange(1);
  return AbortPipe(CardNum, Endpoint);
}

}  // namespace ostrix

using namespace ostrix;

extern "C" {

OSTRIX_EXPORT TResultCode OSTRIX_CALL GenericVendorRead(int32_t CardNum, uint32_t Request, uint32_t wValue,
                                                        uint32_t wIndex, uint32_t* DataSize, void* pData) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    uint32_t size = 0;
    if (!rtl::GuardedLoad(DataSize, size)) return ERROR_NOACCESS;
    const TResultCode result = VendorReadRequest(CardNum, uint8_t(Request), uint16_t(wValue), uint16_t(wIndex), size, pData);
    if (result == ERROR_SUCCESS && !rtl::GuardedStore(DataSize, size)) return ERROR_NOACCESS;
    return result;
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL GenericVendorWrite(int32_t CardNum, uint32_t Request, uint32_t wValue,
                                                         uint32_t wIndex, uint32_t DataSize, const void* pData) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ValidateCard(CardNum)) return bad;
    return VendorWriteRequest(CardNum, uint8_t(Request), uint16_t(wValue), uint16_t(wIndex), DataSize, pData);
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL Orv_GenericBulkIn(int32_t CardNum, uint32_t PipeID, void* pData,
                                                        uint32_t DataSize, uint32_t* BytesDone) {
  return BulkTransfer(CardNum, PipeID, pData, DataSize, BytesDone);
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL Orv_GenericBulkOut(int32_t CardNum, uint32_t PipeID, void* pData,
                                                         uint32_t DataSize, uint32_t* BytesDone) {
  return BulkTransfer(CardNum, PipeID, pData, DataSize, BytesDone);
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL Ostrix_ResetChip(int32_t CardNum) {
  return ResultOf([&]() -> TResultCode {
    // The controller's CPU control register: hold the CPU in reset, then let
    // it run again.
    constexpr uint32_t CpuControl = 0xE600;
    const uint8_t hold = 1;
    const uint8_t run = 0;
    if (const TResultCode result = GenericVendorWrite(CardNum, 0xA0, CpuControl, 0, 1, &hold)) return result;
    return GenericVendorWrite(CardNum, 0xA0, CpuControl, 0, 1, &run);
  });
}

}  // extern "C"
