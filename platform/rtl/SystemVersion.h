// The operating system's version as the libraries classify it.
#pragma once

#include "../win32.h"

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

}  // namespace rtl
