// Win32 stand-in: the system's version and time.
#pragma once

#include "platform/posix/Win32Types.h"

// Reports the version a test has set (by default Windows NT 6.1), in the
// basic record or the extended one (OSVERSIONINFOEXW, which adds no service
// pack and a workstation product type). Fails with ERROR_INSUFFICIENT_BUFFER
// when dwOSVersionInfoSize is the size of neither.
WINSIM_API BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
// Real monotonic time, in ticks of 100 ns (frequency 10,000,000).
WINSIM_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINSIM_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
WINSIM_API void GetLocalTime(LPSYSTEMTIME lpSystemTime);
