#include "platform/rtl/Registry.h"

#include <vector>

namespace rtl {

bool TRegistry::OpenKeyReadOnly(const Text& Key) {
  CloseKey();
  HKEY opened = nullptr;
  if (RegOpenKeyExW(RootKey_, Key.c_str(), 0, Access_, &opened) != ERROR_SUCCESS) return false;
  CurrentKey_ = opened;
  return true;
}

bool TRegistry::ReadString(const Text& Name, Text& Value) {
  Value.clear();
  if (CurrentKey_ == nullptr) return false;
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(CurrentKey_, Name.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data;
  // The value may grow between the size query and the read; ask again then.
  while (status == ERROR_SUCCESS) {
    data.resize(size);
    DWORD got = size;
    status = RegQueryValueExW(CurrentKey_, Name.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &got);
    if (status == ERROR_MORE_DATA) {
      size = got;
      status = ERROR_SUCCESS;
      continue;
    }
    data.resize(got);
    break;
  }
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // The stored bytes need not end in a NUL, nor be a whole number of units.
  Value.assign(data.size() / sizeof(WCHAR), WCHAR(0));
  for (size_t i = 0; i < Value.size(); ++i)
    Value[i] = WCHAR(data[2 * i] | (data[2 * i + 1] << 8));
  const size_t nul = Value.find(WCHAR(0));
  if (nul != Text::npos) Value.resize(nul);
  return true;
}

void TRegistry::CloseKey() {
  if (CurrentKey_ == nullptr) return;
  RegCloseKey(CurrentKey_);
  CurrentKey_ = nullptr;
}

}  // namespace rtl
