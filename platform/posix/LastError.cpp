// The last error, one per thread as on Windows: a failure on one thread never
// changes what another thread reads.
#include "platform/posix/Win32StandIn.h"

namespace {
thread_local DWORD tLastError = 0;
}

DWORD GetLastError(void) { return tLastError; }

void SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }
