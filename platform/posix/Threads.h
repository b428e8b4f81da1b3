// Win32 stand-in: threads and modules.
#pragma once

#include "platform/posix/Win32Types.h"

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
