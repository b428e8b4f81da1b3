// Win32 stand-in: the registry.
#pragma once

#include "platform/posix/Win32Types.h"

// HKEY_LOCAL_MACHINE only, with its two views: the 64-bit one and the 32-bit
// one that a 32-bit program sees on a 64-bit system. Its content is what a
// test or the simulator's default set put there (WinSim.h); nothing here
// creates a key or writes a value. Key paths and value names compare without
// case. The calls return their error (ERROR_SUCCESS on success) and leave the
// last error alone, as the registry calls of Win32 do.
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define READ_CONTROL 0x00020000u
#define KEY_READ (READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY)
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
// Opens lpSubKey below hKey (HKEY_LOCAL_MACHINE or a key this call opened;
// NULL or empty: the key itself again). The view is KEY_WOW64_64KEY's or
// KEY_WOW64_32KEY's when samDesired names one (both: ERROR_INVALID_PARAMETER),
// else that of an opened hKey, else the program's own (the 32-bit view for a
// 32-bit program, as on a 64-bit system). A key that does not exist fails
// with ERROR_FILE_NOT_FOUND; every failure leaves *phkResult NULL. ulOptions other than 0
// and a null phkResult fail with ERROR_INVALID_PARAMETER, an hKey that is not
// open with ERROR_INVALID_HANDLE. Every call on a valid hKey, failed ones
// included, is logged with its rights and view (winsim::RegistryOpens).
WINSIM_API LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Reads a value of an open key (NULL or empty name: the key's default value).
// Sets *lpType when lpType is given. With lpData NULL, reports the size in
// *lpcbData; with a buffer too small, fails with ERROR_MORE_DATA, reports
// the size and leaves the buffer alone; else copies the data as stored (text
// is not given a terminator it was stored without) and sets *lpcbData.
// A missing value fails with ERROR_FILE_NOT_FOUND; a key opened without
// KEY_QUERY_VALUE with ERROR_ACCESS_DENIED; a key removed since it was opened
// with ERROR_KEY_DELETED; lpReserved not NULL, or lpData without lpcbData,
// with ERROR_INVALID_PARAMETER.
WINSIM_API LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                    LPDWORD lpcbData);
// Closes an opened key; closing HKEY_LOCAL_MACHINE succeeds and does nothing.
// Any other handle fails with ERROR_INVALID_HANDLE.
WINSIM_API LSTATUS RegCloseKey(HKEY hKey);
