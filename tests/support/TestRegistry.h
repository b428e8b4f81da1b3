// Writes below HKEY_LOCAL_MACHINE for tests: into the stand-in's registry on
// Linux, into the real one on Windows. A path names the same key in both, so
// one table of cases checks the library against either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include "platform/win32.h"
#else
#  include "platform/posix/WinSim.h"
#endif

namespace testsupport {

enum class RegistryView { Bits64, Bits32 };

#if defined(_WIN32)

namespace detail {
inline REGSAM ViewFlag(RegistryView view) { return view == RegistryView::Bits64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }
inline const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
}  // namespace detail

// Keys are written only where the test build runs: a Wine prefix of its own.
// On a real Windows machine they could be a card list someone relies on.
inline bool RealRegistryIsWritable() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline LSTATUS SetRegistryValue(RegistryView view, const std::u16string& keyPath, const std::u16string& name,
                                DWORD type, const std::vector<uint8_t>& data) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, detail::Wide(keyPath), 0, nullptr, 0,
                                   KEY_SET_VALUE | detail::ViewFlag(view), nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, detail::Wide(name), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return status;
}

// Removes the key with its values and subkeys; a missing key is no error.
inline LSTATUS DeleteRegistryKey(RegistryView view, const std::u16string& keyPath) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::Wide(keyPath), 0,
                                 DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE |
                                     detail::ViewFlag(view),
                                 &key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  status = RegDeleteTreeW(key, nullptr);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return status;
  return RegDeleteKeyExW(HKEY_LOCAL_MACHINE, detail::Wide(keyPath), detail::ViewFlag(view), 0);
}

#else

inline bool RealRegistryIsWritable() { return true; }

inline winsim::RegistryView SimView(RegistryView view) {
  return view == RegistryView::Bits64 ? winsim::RegistryView::Bits64 : winsim::RegistryView::Bits32;
}

inline LSTATUS SetRegistryValue(RegistryView view, const std::u16string& keyPath, const std::u16string& name,
                                DWORD type, const std::vector<uint8_t>& data) {
  winsim::SetRegistryValue(SimView(view), keyPath, name, type, data);
  return ERROR_SUCCESS;
}

inline LSTATUS DeleteRegistryKey(RegistryView view, const std::u16string& keyPath) {
  winsim::DeleteRegistryKey(SimView(view), keyPath);
  return ERROR_SUCCESS;
}

#endif

// A text value as a program stores it: the UTF-16 units and a terminator.
inline LSTATUS SetRegistryText(RegistryView view, const std::u16string& keyPath, const std::u16string& name,
                               const std::u16string& text, DWORD type = REG_SZ) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<uint8_t> data(bytes, bytes + text.size() * sizeof(char16_t));
  data.insert(data.end(), sizeof(char16_t), 0);
  return SetRegistryValue(view, keyPath, name, type, data);
}

}  // namespace testsupport
