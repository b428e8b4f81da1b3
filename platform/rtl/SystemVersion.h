// The operating system's version as the libraries classify it.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <optional>

namespace rtl {

struct TSystemVersion {
  DWORD PlatformId;
  DWORD Version;  // major version * 65536 + minor version
};

// From GetVersionExW with the basic record; nothing when the call fails.
inline std::optional<TSystemVersion> SystemVersion() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(&info)) return std::nullopt;
  return TSystemVersion{info.dwPlatformId, info.dwMajorVersion * 0x10000 + info.dwMinorVersion};
}

// The operating-system class, on one scale for both libraries: 1 Win32s or
// Windows 9x below 4.10, 2 Windows 9x 4.10 or later, 3 Windows NT below 5.0,
// 4 Windows NT 5.x, 5 Windows NT 6.0 or later; 0 any other platform, or no
// answer. bIsXPOrLater: Windows NT 5.1 or later.
struct TOSClass {
  uint8_t OSClass = 0;
  bool bIsXPOrLater = false;
};

inline TOSClass DetectOSClass() {
  const std::optional<TSystemVersion> version = SystemVersion();
  if (!version) return {};
  const DWORD v = version->Version;
  switch (version->PlatformId) {
    case VER_PLATFORM_WIN32s:
      return {1, false};
    case VER_PLATFORM_WIN32_WINDOWS:
      return {uint8_t(v <= 0x40009 ? 1 : 2), false};
    case VER_PLATFORM_WIN32_NT:
      return {uint8_t(v < 0x50000 ? 3 : v <= 0x5FFFF ? 4 : 5), v > 0x50000};
    default:
      return {};
  }
}

}  // namespace rtl
