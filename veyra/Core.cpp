// The board table and the driver call.
#include "Core.h"

namespace veyra {

namespace {

// Holds the table without ever destroying it. Shut-down empties the table;
// but when a process ends with the library still loaded, the C++ runtime may
// destroy static objects before the loader runs that shut-down, which must
// then still find the table alive.
template <typename T>
union NeverDestroyed {
  constexpr NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

// Constant-initialised: the library's entry runs discovery from a load-time
// constructor, which may run before this unit's dynamic initialisers would.
constinit NeverDestroyed<std::vector<TDeviceData>> Table;

}  // namespace

constinit std::vector<TDeviceData>& DeviceData = Table.value;

const GUID DeviceInterfaceGUID = {0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};

DWORD CloseAndInvalidate(HANDLE& h) {
  if (h == INVALID_HANDLE_VALUE) return DWORD(-1);
  const BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  return DWORD(closed);
}

TResultCode CheckBoardIndex(uint64_t iBoard) {
  const TResultCode result = iBoard < DeviceData.size() ? ERROR_SUCCESS : ERROR_INVALID_INDEX;
  SetLastError(result);
  return result;
}

namespace {

// The outcome of a finished request as a result code, also left as the
// thread's last error. A failure without an error number still failed.
TResultCode Outcome(bool succeeded, DWORD lastError) {
  const TResultCode result = succeeded ? ERROR_SUCCESS : (lastError != 0 ? lastError : ERROR_GEN_FAILURE);
  SetLastError(result);
  return result;
}

}  // namespace

TResultCode CallDriver(HANDLE hDevice, DWORD IoControlCode, void* pIn, DWORD InSize, void* pOut, DWORD OutSize,
                       DWORD* pBytesReturned, OVERLAPPED* pOverlapped) {
  return ResultOf([&]() -> TResultCode {
    DWORD ownBytes = 0;
    DWORD* const pBytes = pBytesReturned != nullptr ? pBytesReturned : &ownBytes;
    if (pOverlapped != nullptr) {
      // The caller owns the record and completes a pending request itself;
      // 997 tells it so.
      const BOOL done = DeviceIoControl(hDevice, IoControlCode, pIn, InSize, pOut, OutSize, pBytes, pOverlapped);
      return Outcome(done != FALSE, done ? 0 : GetLastError());
    }
    // Every handle is opened for overlapped I/O, so a request sent without a
    // record may still be running when DeviceIoControl returns, with the
    // buffers (often on the caller's stack) still in the driver's hands.
    // Give it a record of its own and wait until the driver has finished.
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hEvent == nullptr) return Outcome(false, GetLastError());
    OVERLAPPED own{};
    own.hEvent = hEvent;
    BOOL done = DeviceIoControl(hDevice, IoControlCode, pIn, InSize, pOut, OutSize, pBytes, &own);
    if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(hDevice, &own, pBytes, TRUE);
    // Taken before the event is closed: a clean-up call may change it.
    const DWORD lastError = done ? 0 : GetLastError();
    CloseAndInvalidate(hEvent);
    return Outcome(done != FALSE, lastError);
  });
}

}  // namespace veyra
