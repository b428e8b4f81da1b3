// Our own declarations of the Win32 subset the libraries use, for Linux.
//
// Types keep their Windows widths (DWORD and LONG are 32 bits, WCHAR is a
// UTF-16 unit, HANDLE is pointer-sized) so that record layouts, overflow and
// masking behave as on the real target. Structure sizes are those of Windows
// of the same pointer size (64-bit on the development host, 32-bit in the
// i386 test build); the i686 build checks the 32-bit sizes against the real
// headers.
//
// Every function sets the calling thread's last error the way Win32 does: a
// failing call sets it; a succeeding call leaves it alone unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINSIM_API extern "C" __attribute__((visibility("default")))

// Calling conventions have no meaning on x86-64; the names stay so that the
// same declarations compile on both builds.
#ifndef WINAPI
#  define WINAPI
#endif
#ifndef __stdcall
#  define __stdcall
#endif
#ifndef __cdecl
#  define __cdecl
#endif

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint8_t BOOLEAN;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t SIZE_T;
typedef uintptr_t DWORD_PTR;
typedef char CHAR;
typedef char16_t WCHAR;
typedef void* HANDLE;
typedef HANDLE HLOCAL;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef void* LPVOID;
typedef void* PVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef HANDLE* LPHANDLE;
typedef HANDLE HWND;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;

#define TRUE 1
#define FALSE 0
#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAXDWORD 0xFFFFFFFFu
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// Wait results.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// Error numbers, by their Win32 names.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_LENGTH 24L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DUP_NAME 52L
#define ERROR_BAD_DEV_TYPE 66L
#define ERROR_BAD_NET_NAME 67L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_BUSY 170L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_PARTIAL_COPY 299L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_CANCELLED 1223L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_KEY_DELETED 1018L
#define ERROR_IO_DEVICE 1117L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_CONNECTION_INVALID 1229L
#define ERROR_BAD_TOKEN_TYPE 1349L
#define ERROR_INTERNAL_ERROR 1359L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_INVALID_HOOK_FILTER 1426L
#define ERROR_INVALID_FILTER_PROC 1427L
#define ERROR_DEVICE_REMOVED 1617L
#define ERROR_INVALID_USER_BUFFER 1784L

// CreateFile.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

// Threads.
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// Local heap.
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// SetupDi.
#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u

// Version.
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

// Library entry reasons.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// I/O control code layout.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef const GUID* LPCGUID;
typedef GUID* LPGUID;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER;
typedef LARGE_INTEGER* PLARGE_INTEGER;

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;       // status of the request: pending, or how it ended
  ULONG_PTR InternalHigh;   // bytes transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

#define VER_NT_WORKSTATION 1

typedef PVOID HDEVINFO;
typedef struct _SP_DEVINFO_DATA SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// The device-installation records are packed to 1 byte on 32-bit x86 and to
// 8 on 64-bit, as callers that set cbSize from sizeof expect: the detail
// record is 6 (W) / 5 (A) bytes on 32-bit and 8 on 64-bit.
#if UINTPTR_MAX == 0xFFFFFFFFu
#  pragma pack(push, 1)
#else
#  pragma pack(push, 8)
#endif
typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
#pragma pack(pop)

// Privileges. LUID_AND_ATTRIBUTES is packed to 4 on every pointer size, so a
// record of one entry is 16 bytes on both.
typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;
#pragma pack(push, 4)
typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;
#pragma pack(pop)
typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;
typedef HANDLE* PHANDLE;

typedef LONG LSTATUS;
typedef DWORD REGSAM;
typedef BYTE* LPBYTE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

// ---- last error ----------------------------------------------------------
WINSIM_API DWORD GetLastError(void);
WINSIM_API void SetLastError(DWORD dwErrCode);

// ---- handles ---------------------------------------------------------------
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

// ---- synchronisation -------------------------------------------------------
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

// ---- threads -----------------------------------------------------------------
// Starts a thread at THREAD_PRIORITY_NORMAL (CREATE_SUSPENDED: it does not
// run until ResumeThread). Its id is known at once through lpThreadId. The
// handle is signalled when the routine has returned.
WINSIM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                               LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
// Returns the previous suspend count, or (DWORD)-1 on failure.
WINSIM_API DWORD ResumeThread(HANDLE hThread);
// STILL_ACTIVE while the thread runs, then its routine's return value.
WINSIM_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// A new handle to a thread that CreateThread started, by its id, while the
// thread object exists (an ended thread still has one while a handle to it
// is open); ERROR_INVALID_PARAMETER for any other id. Access rights are not
// checked.
#define SYNCHRONIZE 0x00100000u
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800u
WINSIM_API HANDLE OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
// Unique among live threads and stable for a thread's life, also for threads
// that CreateThread did not start.
WINSIM_API DWORD GetCurrentThreadId(void);
// A pseudo handle that names the calling thread in the calls that take one.
WINSIM_API HANDLE GetCurrentThread(void);
// Priorities are kept per thread for tests to observe, and the host's
// scheduler follows them through the thread's nice value where it lets the
// process return a thread to normal (Threads.cpp); a level the host refuses
// changes nothing there and goes unreported: the call succeeds and the
// priority reads back as set, as on Windows. Every thread starts at
// THREAD_PRIORITY_NORMAL, also on the host. Accepted values:
// idle, lowest .. highest, time-critical; others fail with
// ERROR_INVALID_PARAMETER. A handle that is not a thread fails with
// ERROR_INVALID_HANDLE (GetThreadPriority then returns
// THREAD_PRIORITY_ERROR_RETURN).
WINSIM_API int GetThreadPriority(HANDLE hThread);
WINSIM_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
WINSIM_API void Sleep(DWORD dwMilliseconds);

// ---- modules -----------------------------------------------------------------
// A module is a loaded shared object; HMODULE is its dlopen handle. Only the
// lookup by address is offered (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS; any
// other lookup fails with ERROR_NOT_SUPPORTED): it holds the module loaded
// until FreeLibrary, unless UNCHANGED_REFCOUNT is given. An address in no
// shared object (the program itself) fails with ERROR_MOD_NOT_FOUND.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u
WINSIM_API BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
WINSIM_API BOOL FreeLibrary(HMODULE hLibModule);
// Ends the calling thread with dwExitCode, then drops the module reference:
// the thread never returns into the module, which may be unloaded by it. The
// frames of a CreateThread thread's routine are left without unwinding, as
// ExitThread leaves them.
WINSIM_API __attribute__((noreturn)) void FreeLibraryAndExitThread(HMODULE hLibModule, DWORD dwExitCode);

// The loader's part in a library's entry notifications: the stand-in's
// library entry (rtl/LibraryEntry.h) brackets its attach and detach with
// these, as the Windows loader runs DllMain holding its lock. There a wait
// for a thread that has not ended hangs, since a thread cannot end while
// the lock is held; the stand-in makes it fail loudly instead: it reports
// the wait on stderr and aborts the process.
WINSIM_API void WinSimLoaderNotification(BOOL entering);

// ---- files and devices -------------------------------------------------------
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

// ---- device-interface enumeration ----------------------------------------------
// Takes a snapshot of the registered interfaces of ClassGuid (every class
// with DIGCF_ALLCLASSES), in the order their paths were first registered: a
// path registered again after an unregistration (a device re-plugged) keeps
// its place. Flags must include DIGCF_DEVICEINTERFACE, else
// ERROR_INVALID_PARAMETER. Fails with INVALID_HANDLE_VALUE. The set is not a
// kernel handle. This call, SetupDiEnumDeviceInterfaces and a detail call
// that fills the buffer clear the last error when they succeed.
WINSIM_API HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
WINSIM_API HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
// cbSize must be sizeof(SP_DEVICE_INTERFACE_DATA), else
// ERROR_INVALID_USER_BUFFER; past the last member ERROR_NO_MORE_ITEMS.
WINSIM_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                            const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                            PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// The size query (no buffer) fails with ERROR_INSUFFICIENT_BUFFER and
// reports the size needed: offsetof(DevicePath) + the path's characters and
// its terminator. A buffer whose cbSize is not the structure's size fails
// with ERROR_INVALID_USER_BUFFER, one too small for the path with
// ERROR_INSUFFICIENT_BUFFER.
WINSIM_API BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                 DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                 PSP_DEVINFO_DATA DeviceInfoData);
WINSIM_API BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                 DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                 PSP_DEVINFO_DATA DeviceInfoData);
WINSIM_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
#define SetupDiGetClassDevs SetupDiGetClassDevsW

// ---- heap ----------------------------------------------------------------------
// Fails with ERROR_NOT_ENOUGH_MEMORY (also when a test has armed a failure).
// Only LMEM_FIXED, optionally with LMEM_ZEROINIT; other flags fail with
// ERROR_INVALID_PARAMETER. Without LMEM_ZEROINIT the new block holds no
// zeros either: every byte is winsim::kLocalAllocFill (WinSim.h).
WINSIM_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns NULL on success (and for NULL). A block this heap does not own is
// returned unchanged, with ERROR_INVALID_HANDLE.
WINSIM_API HLOCAL LocalFree(HLOCAL hMem);

// ---- version and time -------------------------------------------------------------
// Reports the version a test has set (by default Windows NT 6.1), in the
// basic record or the extended one (OSVERSIONINFOEXW, which adds no service
// pack and a workstation product type). Fails with ERROR_INSUFFICIENT_BUFFER
// when dwOSVersionInfoSize is the size of neither.
WINSIM_API BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
// Real monotonic time, in ticks of 100 ns (frequency 10,000,000).
WINSIM_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINSIM_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
WINSIM_API void GetLocalTime(LPSYSTEMTIME lpSystemTime);

// ---- privileges and shutdown ---------------------------------------------------------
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

// ---- registry ----------------------------------------------------------------------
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

// ---- text ------------------------------------------------------------------------------
// The system's ANSI code page is Windows-1252, fixed: CP_ACP and 1252 are
// the only code pages accepted (any other fails with
// ERROR_INVALID_PARAMETER). Every UTF-16 unit gives one byte, as the system
// converts to a single-byte code page: a unit the code page lacks, each half
// of a surrogate pair included, gives the default character (no best-fit
// mapping).
// dwFlags must be 0 (else ERROR_INVALID_FLAGS). cchWideChar -1 converts up to
// and with the terminator. cbMultiByte 0 returns the bytes needed; a smaller
// buffer than that fails with ERROR_INSUFFICIENT_BUFFER and 0. Returns the
// bytes written; nothing terminates the output unless the input carried it.
#define CP_ACP 0u
WINSIM_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                   LPBOOL lpUsedDefaultChar);
