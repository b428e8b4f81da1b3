// Win32 stand-in: the local heap.
#pragma once

#include "platform/posix/Win32Types.h"

// Fails with ERROR_NOT_ENOUGH_MEMORY (also when a test has armed a failure).
// Only LMEM_FIXED, optionally with LMEM_ZEROINIT; other flags fail with
// ERROR_INVALID_PARAMETER. Without LMEM_ZEROINIT the new block holds no
// zeros either: every byte is winsim::kLocalAllocFill (WinSim.h).
WINSIM_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns NULL on success (and for NULL). A block this heap does not own is
// returned unchanged, with ERROR_INVALID_HANDLE.
WINSIM_API HLOCAL LocalFree(HLOCAL hMem);
