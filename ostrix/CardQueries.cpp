// The card queries: how many card numbers are in use, a card's product ID,
// name and serial number, the card with a given serial number, and the
// EEPROM functions that the cards do not support.
#include "ostrix/CoreExports.h"
#include "platform/rtl/FaultGuard.h"

#include <algorithm>
#include <vector>

namespace ostrix {

namespace {

// The vendor requests of the queries.
constexpr uint8_t ReqGetDescriptor = 6;
constexpr uint16_t ProductNameDescriptor = 0x0302;  // string descriptor, index 2
constexpr uint8_t ReqEepromRead = 0xA2;
constexpr uint16_t SerialNumberAddress = 0x1DF8;
constexpr uint32_t SerialNumberSize = 8;
// The longest string descriptor reply, in bytes: its length field is a byte,
// and a larger request than the control transfer's even maximum asks for
// nothing more.
constexpr uint32_t MaxNameRequest = 0xFFFE;

// Resolution, then a scan when the slot asked for is not open (a card may
// have been plugged in), then the open check.
TResultCode ResolveScanningIfClosed(int32_t& CardNum) {
  if (const TResultCode bad = ResolveCardNum(CardNum)) return bad;
  if (CheckCardOpen(CardNum) != ERROR_SUCCESS) ScanDevices();
  return CheckCardOpen(CardNum);
}

// What the queries answer for a fault on a caller's output and for a
// negative buffer size: the code of an exception inside the export, without
// throwing one (a throw leaves the runtime's kernel objects behind on a
// client's thread).
constexpr TResultCode ExceptionCode = ERROR_INTERNAL_ERROR;

template <typename T>
TResultCode StoreOutput(T* pOut, const T& value) {
  return rtl::GuardedStore(pOut, value) ? ERROR_SUCCESS : ExceptionCode;
}

TResultCode CardID(int32_t CardNum, uint32_t* pPID) {
  if (const TResultCode bad = ResolveScanningIfClosed(CardNum)) return bad;
  if (pPID == nullptr) return ERROR_INVALID_ACCESS;
  return StoreOutput(pPID, uint32_t(CardIdentity(CardNum).PID));
}

TResultCode CardName(int32_t CardNum, uint32_t* pNameSize, char* pName) {
  if (const TResultCode bad = ResolveScanningIfClosed(CardNum)) return bad;
  if (pNameSize == nullptr) return ERROR_INVALID_ACCESS;
  if (!CardIdentity(CardNum).PIDCaps.bGetName) return StoreOutput(pNameSize, uint32_t{0});
  int32_t N = 0;
  if (!rtl::GuardedLoad(reinterpret_cast<const int32_t*>(pNameSize), N) || N < 0) return ExceptionCode;
  // 2 * (N + 1) bytes, without overflow, and never more than a descriptor
  // can hold.
  uint32_t size = uint32_t(std::min<uint64_t>(2 * (uint64_t(N) + 1), MaxNameRequest));
  std::vector<uint16_t> reply(size / 2);
  if (const TResultCode result =
          VendorReadRequest(CardNum, ReqGetDescriptor, ProductNameDescriptor, 0, size, reply.data()))
    return result;
  const uint32_t received = size / 2;  // whole 16-bit units of the reply
  // The length byte counts once it has arrived, even alone.
  const uint32_t L = size > 0 ? (reply[0] & 0xFF) / 2 : 0;
  if (L == 0) return StoreOutput(pNameSize, uint32_t{0});
  if (pName != nullptr) {
    // The name and a 0 after it, cut to n characters; only the units that
    // arrived are taken, the rest of the name counts as missing.
    const uint32_t n = std::min<uint32_t>(L, uint32_t(N));
    std::vector<uint16_t> text;
    for (uint32_t i = 1; i < L && i < received && text.size() < n; ++i) text.push_back(reply[i]);
    if (text.size() < n) text.push_back(0);
    if (!text.empty()) {
      std::vector<char> ansi(text.size());
      const int converted = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text.data()), int(text.size()),
                                                ansi.data(), int(ansi.size()), nullptr, nullptr);
      if (converted > 0 && !rtl::GuardedWrite(pName, ansi.data(), size_t(converted))) return ExceptionCode;
    }
  }
  return StoreOutput(pNameSize, L - 1);
}

TResultCode SerialNumber(int32_t CardNum, uint64_t* pSerial) {
  if (const TResultCode bad = ValidateCard(CardNum)) return bad;
  if (pSerial == nullptr) return ERROR_INVALID_ACCESS;
  uint8_t serial[SerialNumberSize] = {};
  uint32_t size = sizeof serial;
  if (const TResultCode result = VendorReadTranslated(CardNum, ReqEepromRead, SerialNumberAddress, 0, size, serial))
    return result;
  // A short reply is no serial number, and no sign that the card is gone.
  if (size < SerialNumberSize) return ERROR_INVALID_DATA;
  // A board that keeps zeros there has none; it reports the 0xFF of an
  // erased EEPROM instead.
  if (std::all_of(std::begin(serial), std::end(serial), [](uint8_t b) { return b == 0; }))
    std::fill(std::begin(serial), std::end(serial), uint8_t{0xFF});
  uint64_t value = 0;
  for (unsigned i = 0; i < SerialNumberSize; ++i) value |= uint64_t(serial[i]) << (8 * i);
  if (const TResultCode fault = StoreOutput(pSerial, value)) return fault;
  return value == ~uint64_t{0} ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
}

}  // namespace

}  // namespace ostrix

using namespace ostrix;

extern "C" {

OSTRIX_EXPORT int32_t OSTRIX_CALL GetNumCards(void) {
  return ExceptionsTo<int32_t>(0, [] {
    ScanDevices();
    int32_t count = 0;
    for (int32_t i = 0; i < MaxCards; ++i)
      if (CheckCardOpen(i) == ERROR_SUCCESS) count = i + 1;
    return count;
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL QueryCardID(int32_t CardNum, uint32_t* pPID) {
  return ResultOf([&] { return CardID(CardNum, pPID); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL QueryCardName(int32_t CardNum, uint32_t* pNameSize, char* pName) {
  return ResultOf([&] { return CardName(CardNum, pNameSize, pName); });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL QueryCardInfo(int32_t CardNum, uint32_t* pPID, uint32_t* pBase,
                                                    uint32_t* pNameSize, char* pName) {
  return ResultOf([&]() -> TResultCode {
    if (const TResultCode bad = ResolveScanningIfClosed(CardNum)) return bad;
    if (pPID != nullptr)
      if (const TResultCode result = CardID(CardNum, pPID)) return result;
    // A notional base address: the card number times 16.
    if (pBase != nullptr)
      if (const TResultCode fault = StoreOutput(pBase, uint32_t(CardNum) * 16)) return fault;
    return pNameSize != nullptr ? CardName(CardNum, pNameSize, pName) : ERROR_SUCCESS;
  });
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL QuerySerialNumber(int32_t CardNum, uint64_t* pSerial) {
  return ResultOf([&] { return SerialNumber(CardNum, pSerial); });
}

OSTRIX_EXPORT int32_t OSTRIX_CALL GetDeviceBySerialNumber(uint64_t Serial) {
  return ExceptionsTo<int32_t>(-1, [&] {
    for (int32_t i = 0; i < MaxCards; ++i) {
      uint64_t serial = 0;
      if (SerialNumber(i, &serial) == ERROR_SUCCESS && serial == Serial) return i;
    }
    return -1;
  });
}

OSTRIX_EXPORT int32_t OSTRIX_CALL GetDeviceByEEPROMByte(uint32_t) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return -1;
}

OSTRIX_EXPORT int32_t OSTRIX_CALL GetDeviceByEEPROMData(uint32_t, uint32_t, uint32_t) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return -1;
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL CustomEEPROMRead(uint32_t, uint32_t, uint32_t, uint32_t) {
  return ERROR_NOT_SUPPORTED;
}

OSTRIX_EXPORT TResultCode OSTRIX_CALL CustomEEPROMWrite(uint32_t, uint32_t, uint32_t, uint32_t) {
  return ERROR_NOT_SUPPORTED;
}

}  // extern "C"
