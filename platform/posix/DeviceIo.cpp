// GetOverlappedResult, reading the record that the device layer writes as
// the system writes it, and what the device calls do with anything but a
// simulated device. The device calls themselves are the device layer's
// (devices/), the same code as in the Windows test build.
#include "platform/posix/Kernel.h"
#include "platform/devices/DeviceCalls.h"

#include <atomic>

namespace devices = winsim::devices;
using winsim::kernel::Fail;

namespace winsim::devices {

// The stand-in has no files but its devices.
HANDLE CreateOtherFile(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

BOOL OtherIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  return Fail(ERROR_INVALID_HANDLE);
}

BOOL OtherCancelIo(HANDLE, LPOVERLAPPED) { return Fail(ERROR_INVALID_HANDLE); }

bool ClosePlatformHandle(HANDLE hObject) { return winsim::kernel::RemoveHandleLocked(hObject) != nullptr; }

void HoldWakes() { winsim::kernel::HoldWakes(); }
void ReleaseWakes() { winsim::kernel::ReleaseWakes(); }

}  // namespace winsim::devices

// With bWait, waits on the record's event, or on the file when the record
// has none, then reports the record. The completion writes the byte count
// before it publishes the status, and the status before it signals.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (lpOverlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto status = [&] { return std::atomic_ref<ULONG_PTR>(lpOverlapped->Internal).load(std::memory_order_acquire); };
  if (status() == devices::kStatusPending) {
    if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
    HANDLE waitOn = lpOverlapped->hEvent != nullptr ? lpOverlapped->hEvent : hFile;
    if (WaitForSingleObject(waitOn, INFINITE) == WAIT_FAILED) return FALSE;
  }
  const ULONG_PTR ended = status();
  if (ended == devices::kStatusPending) return Fail(ERROR_IO_INCOMPLETE);
  if (lpNumberOfBytesTransferred != nullptr)
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  DWORD error = 0;
  return devices::DecodeStatus(ended, error) ? TRUE : Fail(error);
}
