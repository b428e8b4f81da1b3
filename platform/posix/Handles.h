// Win32 stand-in: handles of every kind.
#pragma once

#include "platform/posix/Win32Types.h"

// Closes any kind of handle. Closing a device handle closes the device,
// whose driver ends the requests it keeps with a status of its choosing; any
// other request still pending on the handle ends with
// ERROR_OPERATION_ABORTED. Fails with ERROR_INVALID_HANDLE for a handle that is not open (NULL
// included). INVALID_HANDLE_VALUE is the current-process pseudo handle:
// closing it, like closing the current-thread pseudo handle, succeeds and
// does nothing. The object outlives its handle while a thread still waits on
// it. Handle values are never reused.
WINSIM_API BOOL CloseHandle(HANDLE hObject);
// Within the current process only (both process handles must be
// GetCurrentProcess()), and with no option but DUPLICATE_SAME_ACCESS: a new
// handle to the same object. The pseudo handles are not duplicated.
WINSIM_API BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                                DWORD dwOptions);
// The current-process pseudo handle, (HANDLE)-1. A wait on it waits for the
// process to end, so it times out.
WINSIM_API HANDLE GetCurrentProcess(void);
