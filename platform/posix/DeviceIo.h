// Win32 stand-in: device files and overlapped i/o control.
#pragma once

#include "platform/posix/Win32Types.h"

// Opens a device by a path registered with the stand-in's device registry
// (compared without case). Unknown paths fail with ERROR_FILE_NOT_FOUND, a
// device that refuses to open with its driver's error; both return
// INVALID_HANDLE_VALUE. A successful open clears the last error.
// FILE_FLAG_OVERLAPPED is remembered per handle.
WINSIM_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                              DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
WINSIM_API HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                              DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// With an OVERLAPPED record, issuing resets its event; a request the driver
// keeps returns FALSE with ERROR_IO_PENDING (even when it has completed by
// the time the call returns: the record and event then show it), and its
// completion writes the output bytes, then status and byte count into the
// record, before it signals the event. Only the bytes the driver reports
// reach lpOutBuffer, and nothing at all once the request has ended (a
// request aborted by CloseHandle leaves the buffer alone).
// Without a record on a handle opened for overlapped I/O, a request the
// driver keeps is waited for as the system's synchronous path does: the call
// waits until the file is signalled (any completion on it signals it, and so
// does a CloseHandle that ends requests), then reports this request's result
// and byte count. Woken by another request's completion while its own is
// still pending (two requests at once on one handle, a client's bug), it
// fails with ERROR_IO_PENDING and is counted in
// winsim::OverlappingSynchronousRequests.
// On a handle opened without FILE_FLAG_OVERLAPPED the call waits for the
// completion, with or without a record.
// Buffers the caller cannot provide fail the request with ERROR_NOACCESS
// before the driver sees it; so do, in this order, a handle that is not a
// device file (ERROR_INVALID_HANDLE), neither a record nor lpBytesReturned
// (ERROR_INVALID_PARAMETER), and a record whose hEvent is not an event
// (ERROR_INVALID_HANDLE). A completed request sets *lpBytesReturned and
// returns TRUE, or FALSE with the driver's error as last error (which may be
// 0). The record's Internal holds the status as the system keeps it: 0x103
// (STATUS_PENDING) while pending, 0 for success and 0x80070000 | error for a
// failure, the form the system translates back to that error.
WINSIM_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                LPOVERLAPPED lpOverlapped);
// Without bWait, a request still pending fails with ERROR_IO_INCOMPLETE.
// With bWait, waits on the record's event, or on hFile when the record has
// none (hFile is only checked then). A completed request that failed returns
// FALSE with its error as last error. lpNumberOfBytesTransferred is required:
// the system writes it without a check (the stand-in skips a null one).
WINSIM_API BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                    BOOL bWait);
// Ends every request still pending on the device file, whichever thread
// issued it and whether or not it has a record, with ERROR_OPERATION_ABORTED;
// the driver learns of it when it tries to complete them. Returns at once,
// without waiting for the issuers to wake. With a record, only the requests
// issued with that record end. Nothing pending (that matches): FALSE with
// ERROR_NOT_FOUND; a handle that is not a device file: ERROR_INVALID_HANDLE.
WINSIM_API BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
