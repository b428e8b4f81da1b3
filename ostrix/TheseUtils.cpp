/*
 * The constructor keeps the opened token and the privilege's prior state; the destructor restores
 * that state and closes the token.
 */
#include "ostrix/TheseUtils.h"

namespace ostrix {

EnablePrivilege::EnablePrivilege(const char* Name) noexcept {
  LUID luid;
  // Returning here leaves hToken_ null, so the destructor does nothing.
  if (!LookupPrivilegeValueA(nullptr, Name, &luid)) return;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken_)) {
    hToken_ = nullptr;
    return;
  }
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Luid = luid;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // One privilege asked, so the previous state holds one entry at most.
  DWORD previousSize = 0;
  if (!AdjustTokenPrivileges(hToken_, FALSE, &wanted, sizeof Previous_, &Previous_, &previousSize))
    Previous_.PrivilegeCount = 0;
}

EnablePrivilege::~EnablePrivilege() {
  if (hToken_ == nullptr) return;
  const DWORD actsError = GetLastError();
  // A zero count, from a failed adjustment or an unchanged privilege, skips the restore.
  if (Previous_.PrivilegeCount != 0) AdjustTokenPrivileges(hToken_, FALSE, &Previous_, 0, nullptr, nullptr);
  CloseHandle(hToken_);
  SetLastError(actsError);
}

}  // namespace ostrix
