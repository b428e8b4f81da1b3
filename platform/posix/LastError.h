// Win32 stand-in: the calling thread's last error.
#pragma once

#include "platform/posix/Win32Types.h"

WINSIM_API DWORD GetLastError(void);
WINSIM_API void SetLastError(DWORD dwErrCode);
