// The Win32 device calls, written once. Each build's entry points forward to
// them under the Win32 names: the stand-in's on Linux, the routing DLL's
// exports on Windows. Each behaves as its Win32 namesake (see the contracts
// in the stand-in's headers, platform/posix/) and sets the last error as it does.
#pragma once

#include "platform/devices/Devices.h"

// Under these names in the device layer; each build gives them their Win32
// names from the list in platform/CMakeLists.txt (linker symbols on Linux,
// the routing DLL's export table on Windows), so nothing forwards a call.
extern "C" {
HANDLE WINAPI SimCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                             DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE WINAPI SimCreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                             DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI SimDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                               LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                               LPOVERLAPPED lpOverlapped);
BOOL WINAPI SimCancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
HDEVINFO WINAPI SimSetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                           PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// Shutdown.cpp: records the request and never acts (Shutdown.h).
BOOL WINAPI SimExitWindowsEx(UINT uFlags, DWORD dwReason);
}

namespace winsim::devices {

// The device part of CloseHandle: ends the file's requests, closes the
// device and the handle, and returns true. False for any other handle, which
// is left alone for the platform's own CloseHandle.
bool CloseDevice(HANDLE hObject);

// The device registered under `path` (compared without case, as Windows
// compares device paths), or null.
std::shared_ptr<Device> FindDevice(const std::u16string& path);

// What the platform does with what is not a simulated device: CreateFileW on
// another path and DeviceIoControl on another handle. The Windows test build
// hands them to the system, so that files, pipes and the system's own devices
// work as ever; the stand-in, which has nothing else, fails them with
// ERROR_FILE_NOT_FOUND and ERROR_INVALID_HANDLE.
HANDLE CreateOtherFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                       DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL OtherIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                    DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
BOOL OtherCancelIo(HANDLE hFile, LPOVERLAPPED lpOverlapped);
// Closes a handle of the platform's own, a device file's included, without
// the device layer's part of CloseHandle.
bool ClosePlatformHandle(HANDLE hObject);

// Gives the calling thread, which stands for hardware that never waits for
// software, the most favourable scheduling that the platform allows a
// program without risk to the machine: above every thread of the libraries,
// time-critical ones included, where the host lets the process go that high.
// The Windows test build makes it time-critical, the highest a process of
// the normal class reaches. Nothing is reported when the host refuses.
void RunAsHardware();

// While one lives, the threads whose waits the calling thread satisfies are
// told only when it goes, as the system tells them once it has finished the
// step that signalled. The device layer holds them across a lock: a thread
// woken inside it would take the processor from the thread that holds it,
// often the signalling one, only to block on the lock with its next call.
// Nothing may wait inside a hold for what a thread it has woken would do.
// The Windows test build leaves the waking to the system.
void HoldWakes();
void ReleaseWakes();
class WakesHeld {
 public:
  WakesHeld() { HoldWakes(); }
  ~WakesHeld() { ReleaseWakes(); }
  WakesHeld(const WakesHeld&) = delete;
  WakesHeld& operator=(const WakesHeld&) = delete;
};

// OVERLAPPED.Internal holds the request's status as the system keeps it: an
// NTSTATUS. Pending is STATUS_PENDING, success 0, and a failure carries its
// 16-bit Win32 error in the form the system's own translation gives back
// unchanged (severity "warning", facility "Win32": negative, so not a
// success), also for error 0.
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR EncodeStatus(bool success, DWORD error) {
  return success ? 0 : static_cast<ULONG_PTR>(0x80070000u | (error & 0xFFFFu));
}
// How a completed record ended: true for success, else false with `error`.
constexpr bool DecodeStatus(ULONG_PTR status, DWORD& error) {
  if (status == 0) return true;
  error = static_cast<DWORD>(status & 0xFFFFu);
  return false;
}

// Sets the calling thread's last error and returns `result`, for the common
// "fail with this error" exit of a Win32 call; the stand-in's kernel uses it
// too.
template <typename T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}
inline BOOL Fail(DWORD error) { return Fail(error, BOOL{FALSE}); }

}  // namespace winsim::devices
