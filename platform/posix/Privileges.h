// Win32 stand-in: privileges and shutdown.
#pragma once

#include "platform/posix/Win32Types.h"

// One simulated access token per process: every OpenProcessToken handle
// names it, and it keeps, for each privilege it holds, whether that privilege
// is enabled. By default it holds SeShutdownPrivilege and SeUndockPrivilege
// disabled and SeChangeNotifyPrivilege enabled, as a user's token on a
// workstation does; tests change that and read every call back
// (posix/WinSim.h, devices/Shutdown.h). Nothing here touches the machine's
// own privileges.
#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"
// The LUID of a privilege of this system by its name, compared without case
// (the values are those Windows gives its well-known privileges). Only the
// local system: a non-empty lpSystemName fails with ERROR_NOT_SUPPORTED, an
// unknown name with ERROR_NO_SUCH_PRIVILEGE, a null name or lpLuid with
// ERROR_NOACCESS.
WINSIM_API BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid);
// A new handle on the process token with the rights asked, for the current
// process only (GetCurrentProcess(); any other handle fails with
// ERROR_INVALID_HANDLE). The handle is a kernel handle like any other:
// CloseHandle closes it and the leak counters see it. A successful call
// leaves the last error alone.
WINSIM_API BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// Enables or disables the privileges of NewState (SE_PRIVILEGE_ENABLED in an
// entry's Attributes enables it, anything else disables it;
// SE_PRIVILEGE_REMOVED is not offered and fails with
// ERROR_INVALID_PARAMETER), or with DisableAllPrivileges every privilege the
// token holds. A handle that is not a token fails with ERROR_INVALID_HANDLE;
// one opened without TOKEN_ADJUST_PRIVILEGES, or without TOKEN_QUERY when
// PreviousState is asked, with ERROR_ACCESS_DENIED.
// PreviousState receives the former attributes of exactly the privileges
// whose state the call changes, so that handing it back restores them; a
// privilege already in the state asked does not appear. When BufferLength is
// too small for that record the call fails with ERROR_INSUFFICIENT_BUFFER,
// stores the size needed in *ReturnLength and changes nothing. ReturnLength
// is required with PreviousState.
// Success returns TRUE and sets the last error: ERROR_SUCCESS when every
// privilege named was held, ERROR_NOT_ALL_ASSIGNED when some was not (those
// are left out, the others changed), as Windows does.
WINSIM_API BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                      DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
#define EWX_LOGOFF 0x00000000u
#define EWX_SHUTDOWN 0x00000001u
#define EWX_REBOOT 0x00000002u
#define EWX_FORCE 0x00000004u
#define EWX_POWEROFF 0x00000008u
// Records the request and never acts on the machine (devices/Shutdown.h).
// It is refused with ERROR_PRIVILEGE_NOT_HELD unless the process token has
// SeShutdownPrivilege enabled at the call, or with an error a test chose.
WINSIM_API BOOL ExitWindowsEx(UINT uFlags, DWORD dwReason);
