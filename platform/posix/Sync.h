// Win32 stand-in: events, mutexes, semaphores and the waits on them.
#pragma once

#include "platform/posix/Win32Types.h"

// The Create calls clear the last error when they succeed. Names are not
// supported: a non-null name fails with ERROR_INVALID_PARAMETER.
WINSIM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
WINSIM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
// SetEvent on a manual-reset event releases every thread waiting at that
// moment, even when ResetEvent follows at once.
WINSIM_API BOOL SetEvent(HANDLE hEvent);
WINSIM_API BOOL ResetEvent(HANDLE hEvent);
// Mutexes are recursive and owned by a thread; a mutex whose owner thread
// ends is abandoned, and the next wait on it succeeds with WAIT_ABANDONED.
// Creation fails with ERROR_NOT_ENOUGH_MEMORY only when a test has armed a
// failure (winsim::FailCreateMutex).
WINSIM_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCWSTR lpName);
WINSIM_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCSTR lpName);
// Fails with ERROR_NOT_OWNER when the calling thread does not own it.
WINSIM_API BOOL ReleaseMutex(HANDLE hMutex);
WINSIM_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName);
WINSIM_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName);
// Fails with ERROR_TOO_MANY_POSTS when the count would pass the maximum.
WINSIM_API BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);
// Waits on events, mutexes, semaphores, threads (signalled when the thread
// has ended) and device files (signalled when a request on them completed).
// Returns WAIT_OBJECT_0 (+index), WAIT_ABANDONED (+index), WAIT_TIMEOUT, or
// WAIT_FAILED with the last error set: ERROR_INVALID_HANDLE for a handle that
// is not open, ERROR_INVALID_PARAMETER for a count of 0 or above
// MAXIMUM_WAIT_OBJECTS, or for one object given twice to a wait-all.
// A wait is satisfied at the moment an object is signalled, oldest waiter
// first; wait-any reports the lowest satisfied index, wait-all takes all its
// objects at once or none of them. The time-out is real time.
WINSIM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINSIM_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
