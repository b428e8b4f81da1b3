// The BRD_ exports: board count, identity, name and reset. They take no lock:
// they read only the board table, fixed after start-up, and the registry.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "veyra/Core.h"
#include "veyra/CallerMemory.h"
#include "platform/rtl/FaultGuard.h"
#include "platform/rtl/Registry.h"
#include "veyra.h"

namespace veyra {
namespace {

// Board names are not kept on the board: the installer of the boards lists
// them in the registry, in the 64-bit view also for this 32-bit library.
constexpr REGSAM kCardListAccess = KEY_QUERY_VALUE | KEY_WOW64_64KEY;
const WCHAR kFinderKey[] = {'S', 'o', 'f', 't', 'w', 'a', 'r', 'e', '\\', 'L', 'u', 'm', 'o', 'r', 'a', 0};
const WCHAR kCompanyValue[] = {'C', 'o', 'm', 'p', 'a', 'n', 'y', 0};

TString16 Text16(const char* ascii) {
  TString16 text;
  for (; *ascii != 0; ++ascii) text += WCHAR(*ascii);
  return text;
}

// A buffer of BufChars UTF-16 units must fit in one block of memory: its
// byte size, figured in 64 bits so that it cannot wrap, beyond what a
// pointer difference can span is no real buffer.
bool PossibleBuffer(uint32_t BufChars) { return uint64_t(BufChars) * sizeof(WCHAR) <= uint64_t(PTRDIFF_MAX); }

// The board's name from the registry card list. 67 when the maker's key or
// the card list cannot be opened (a missing or empty maker name leaves no
// card list to open); a missing name value is an empty name; 1359 for a
// value that is no text. Every key is closed on every way out.
TResultCode ReadBoardName(const TDeviceData& board, TString16& name) {
  rtl::TRegistry registry(HKEY_LOCAL_MACHINE, kCardListAccess);
  if (!registry.OpenKeyReadOnly(kFinderKey)) return ERROR_BAD_NET_NAME;
  TString16 company;
  if (!registry.ReadString(kCompanyValue, company)) return ERROR_INTERNAL_ERROR;
  registry.CloseKey();
  if (company.empty()) return ERROR_BAD_NET_NAME;
  if (!registry.OpenKeyReadOnly(Text16("Software\\") + company + Text16("\\Cardlist"))) return ERROR_BAD_NET_NAME;
  char valueName[16];
  std::snprintf(valueName, sizeof valueName, "%04X", unsigned(board.DeviceID));
  return registry.ReadString(Text16(valueName), name) ? ERROR_SUCCESS : ERROR_INTERNAL_ERROR;
}

}  // namespace
}  // namespace veyra

using namespace veyra;

VEYRA_EXPORT int64_t VEYRA_CALL BRD_GetHighestBoardIndex(void) { return int64_t(DeviceData.size()) - 1; }

VEYRA_EXPORT TResultCode VEYRA_CALL BRD_GetDeviceID(uint64_t iBoard, uint32_t* pDeviceID) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    if (pDeviceID == nullptr) return ERROR_INVALID_ADDRESS;
    return AnalogBuffers.Store(pDeviceID, uint32_t(DeviceData[iBoard].DeviceID));
  });
}

// No terminator is written: a shorter name is followed by the zeros the
// buffer was cleared to, a longer one fills it. The length is the whole
// name's, whatever BufChars is.
VEYRA_EXPORT TResultCode VEYRA_CALL BRD_GetNameW(uint64_t iBoard, uint32_t BufChars, uint16_t* pName,
                                                 uint32_t* pNameChars) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    if (!PossibleBuffer(BufChars)) return ERROR_INVALID_PARAMETER;
    const bool cleared = (pNameChars == nullptr || rtl::GuardedStore(pNameChars, uint32_t(0))) &&
                         (BufChars == 0 || pName == nullptr || rtl::GuardedZero(pName, size_t(BufChars) * sizeof(WCHAR)));
    if (const TResultCode fault = AnalogBuffers.Of(cleared)) return fault;
    TString16 name;
    if (const TResultCode failed = ReadBoardName(DeviceData[iBoard], name)) return failed;
    const uint32_t length = uint32_t(name.size());
    if (pNameChars != nullptr)
      if (const TResultCode fault = StoredResults.Store(pNameChars, length)) return fault;
    const uint32_t n = BufChars < length ? BufChars : length;
    if (n == 0 || pName == nullptr) return ERROR_SUCCESS;
    return StoredResults.Write(pName, name.data(), size_t(n) * sizeof(WCHAR));
  });
}

// The name in the ANSI code page. Only the bytes that the conversion of the
// name's first BufChars units produced reach pName, never more than
// BufChars of them, and nothing else of it is touched: the bytes of a code
// page need not match the units one for one. The length stays in UTF-16
// units. A failure leaves pName as it was.
VEYRA_EXPORT TResultCode VEYRA_CALL BRD_GetNameA(uint64_t iBoard, uint32_t BufChars, char* pName,
                                                 uint32_t* pNameChars) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    if (!PossibleBuffer(BufChars)) return ERROR_INVALID_PARAMETER;
    if (pNameChars != nullptr)
      if (const TResultCode fault = AnalogBuffers.Store(pNameChars, uint32_t(0))) return fault;
    TString16 name;
    if (const TResultCode failed = ReadBoardName(DeviceData[iBoard], name)) return failed;
    if (pNameChars != nullptr)
      if (const TResultCode fault = StoredResults.Store(pNameChars, uint32_t(name.size()))) return fault;
    // The length is read back from the caller's variable, which it needs.
    uint32_t length = 0;
    if (const TResultCode fault = StoredResults.Of(pNameChars != nullptr && rtl::GuardedLoad(pNameChars, length)))
      return fault;
    const uint32_t n = BufChars < length ? BufChars : length;
    if (n == 0) return ERROR_SUCCESS;
    const int needed = WideCharToMultiByte(CP_ACP, 0, name.data(), int(n), nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return ERROR_INTERNAL_ERROR;
    std::vector<char> converted(static_cast<size_t>(needed));
    const int bytes = WideCharToMultiByte(CP_ACP, 0, name.data(), int(n), converted.data(), needed, nullptr, nullptr);
    if (bytes <= 0) return ERROR_INTERNAL_ERROR;
    const size_t copied = uint32_t(bytes) < n ? size_t(bytes) : size_t(n);
    return StoredResults.Of(pName != nullptr && rtl::GuardedWrite(pName, converted.data(), copied));
  });
}

// No board of this library reports a serial number.
VEYRA_EXPORT TResultCode VEYRA_CALL BRD_GetSerialNumber(uint64_t iBoard, uint64_t* pSerial) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    if (pSerial != nullptr)
      if (const TResultCode fault = AnalogBuffers.Store(pSerial, uint64_t(0))) return fault;
    return ERROR_NOT_SUPPORTED;
  });
}

// One write of BoardReset, in the width and value of the board's map. It
// stops nothing of a running acquisition.
VEYRA_EXPORT TResultCode VEYRA_CALL BRD_Reset(uint64_t iBoard) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = CheckBoardIndex(iBoard)) return bad;
    switch (DeviceData[iBoard].RegisterMap) {
      case rmQel:
        return PIO_Out8(iBoard, regBoardReset, 0xFF);
      case rmBrisk:
      case rmPelmar:
        return PIO_Out32(iBoard, regBoardReset, 1);
      default:
        return ERROR_BAD_TOKEN_TYPE;
    }
  });
}
