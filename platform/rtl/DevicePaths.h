// The paths of the present device interfaces of a class, through the SetupDi
// calls: in UTF-16 (WCHAR, the W calls) or in the ANSI code page (CHAR, the
// A calls), as each library opens its devices.
#pragma once

#include "platform/win32.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

namespace rtl {

template <typename Char>
using TInterfaceDetail = std::conditional_t<std::is_same_v<Char, CHAR>, SP_DEVICE_INTERFACE_DETAIL_DATA_A,
                                            SP_DEVICE_INTERFACE_DETAIL_DATA_W>;

// The W or the A call, by the detail record it fills.
inline BOOL InterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                            DWORD size, DWORD* required) {
  return SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, required, nullptr);
}
inline BOOL InterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                            DWORD size, DWORD* required) {
  return SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, required, nullptr);
}

// The present interfaces of a class, listed by the W or the A call.
template <typename Char>
HDEVINFO PresentInterfaces(const GUID& classGuid) {
  constexpr DWORD flags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
  if constexpr (std::is_same_v<Char, CHAR>)
    return SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, flags);
  else
    return SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, flags);
}

// A device path longer than the longest Win32 path is a broken answer, not a
// path; it is not worth an allocation of that size.
constexpr DWORD MaxDevicePathChars = 32768;

// The device path of one member of a device information set; empty when its
// detail cannot be had.
template <typename Char>
std::basic_string<Char> DevicePathOf(HDEVINFO deviceSet, SP_DEVICE_INTERFACE_DATA& interfaceData) {
  using TDetail = TInterfaceDetail<Char>;
  constexpr DWORD pathOffset = offsetof(TDetail, DevicePath);
  // The smallest answer that holds the record, one character and its NUL.
  constexpr DWORD minimumSize = std::max<DWORD>(pathOffset + 2 * sizeof(Char), sizeof(TDetail));

  // The size query always fails; only "insufficient buffer" with a usable
  // size says how large the answer is.
  DWORD required = 0;
  if (InterfaceDetail(deviceSet, interfaceData, static_cast<TDetail*>(nullptr), 0, &required) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < minimumSize ||
      required > pathOffset + MaxDevicePathChars * sizeof(Char))
    return {};

  std::vector<DWORD> buffer((required + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* detail = reinterpret_cast<TDetail*>(buffer.data());
  // The record's own size, not the buffer's: that is how the call knows the
  // layout it is given (6 bytes for the W record, 5 for the A record, on the
  // 32-bit build).
  detail->cbSize = sizeof(TDetail);
  if (!InterfaceDetail(deviceSet, interfaceData, detail, required, nullptr)) return {};

  // The path ends at its NUL, or at the end of the buffer if the answer has
  // none.
  const Char* const path = detail->DevicePath;
  const size_t capacity = (required - pathOffset) / sizeof(Char);
  size_t length = 0;
  while (length < capacity && path[length] != 0) ++length;
  return std::basic_string<Char>(path, length);
}

// A device information set, destroyed with its scope.
class TDeviceInfoList {
 public:
  explicit TDeviceInfoList(HDEVINFO set) : set_(set) {}
  TDeviceInfoList(const TDeviceInfoList&) = delete;
  TDeviceInfoList& operator=(const TDeviceInfoList&) = delete;
  ~TDeviceInfoList() {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
  }
  HDEVINFO Set() const { return set_; }

 private:
  const HDEVINFO set_;
};

// The paths of the present interfaces of `classGuid`, in enumeration order.
// An interface whose path cannot be had is passed over; the others still
// count. Empty when the class cannot be listed.
template <typename Char>
std::vector<std::basic_string<Char>> EnumerateDevicePaths(const GUID& classGuid) {
  std::vector<std::basic_string<Char>> paths;
  const TDeviceInfoList list{PresentInterfaces<Char>(classGuid)};
  if (list.Set() == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(list.Set(), nullptr, &classGuid, index, &interfaceData); ++index) {
    std::basic_string<Char> path = DevicePathOf<Char>(list.Set(), interfaceData);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace rtl
