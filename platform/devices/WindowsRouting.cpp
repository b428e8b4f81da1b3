// The Windows test build's routing DLL: the device calls of its export table
// reach the device layer, CloseHandle of anything but a device handle goes on
// to the system's, and everything else a test module calls is the real
// system's. The handle count for leak checks is read off the system too.
#include "platform/devices/Clock.h"
#include "platform/devices/DeviceCalls.h"
#include "platform/devices/Shutdown.h"

#include <pthread.h>

#include <vector>

// The routing DLL leaves the process last of the simulator's clients, which
// all link it. At the process's end the system has ended the clock's stepper
// already, perhaps inside the clock's lock (rtl/LibraryEntry.h).
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) winsim::clock::StopAtExit(reserved != nullptr);
  return TRUE;
}

extern "C" BOOL WINAPI SimCloseHandle(HANDLE hObject) {
  if (winsim::devices::CloseDevice(hObject)) return TRUE;
  return CloseHandle(hObject);
}

namespace winsim::devices {

HANDLE CreateOtherFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                       DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  return CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, sa, dwCreationDisposition, dwFlagsAndAttributes,
                     hTemplateFile);
}

BOOL OtherIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                    DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  return DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                         lpBytesReturned, lpOverlapped);
}

BOOL OtherCancelIo(HANDLE hFile, LPOVERLAPPED lpOverlapped) { return CancelIoEx(hFile, lpOverlapped); }

bool ClosePlatformHandle(HANDLE hObject) { return CloseHandle(hObject) != FALSE; }

void RunAsHardware() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); }

// The system wakes a thread as it signals; nothing is held back.
void HoldWakes() {}
void ReleaseWakes() {}

}  // namespace winsim::devices

namespace winsim {

void InstallRegistryText(const std::u16string&, const std::u16string&, const std::u16string&) {}

// Handle values are multiples of four, handed out lowest free first, so the
// table is dense; a long enough run of values that name nothing ends it.
// The process handle count cannot be used: not every implementation keeps it.
// The threads runtime gives a thread that first asks for its own identity
// (any wait on a condition variable does) an event and a thread handle that it
// keeps for the thread's life; asking first keeps that one-time allocation
// out of every count.
size_t OpenHandleCount() {
  (void)pthread_self();
  constexpr uintptr_t kEndRun = 4096;
  size_t open = 0;
  uintptr_t sinceLastOpen = 0;
  for (uintptr_t value = 4; sinceLastOpen < kEndRun; value += 4, sinceLastOpen += 4) {
    DWORD flags;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++open;
      sinceLastOpen = 0;
    }
  }
  return open;
}

}  // namespace winsim

namespace winsim {

// The real process token's state, asked without disturbing the caller's
// last error (the recorder asks it inside ExitWindowsEx).
bool PrivilegeEnabled(const char* name) {
  const DWORD callersError = GetLastError();
  bool enabled = false;
  LUID luid;
  HANDLE token = nullptr;
  if (LookupPrivilegeValueA(nullptr, name, &luid) && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size);
    if (size != 0 && GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
      const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
      for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = privileges->Privileges[i];
        if (p.Luid.LowPart == luid.LowPart && p.Luid.HighPart == luid.HighPart)
          enabled = (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
      }
    }
    CloseHandle(token);
  }
  SetLastError(callersError);
  return enabled;
}

}  // namespace winsim
