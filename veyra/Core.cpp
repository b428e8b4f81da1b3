// The board table and the driver call.
#include "veyra/Core.h"

#include <atomic>

#include "platform/rtl/NeverDestroyed.h"

namespace veyra {

namespace {

// Shut-down empties the table, but never destroys it.
constinit rtl::NeverDestroyed<std::vector<TDeviceData>> Table;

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

namespace {

// The events of requests sent without the caller's record, kept between
// requests: creating and closing an event costs two kernel calls, as much as
// a register request itself. A request takes an idle event from a slot (or
// creates one when every slot is empty) and puts it back when it has ended;
// each request in flight holds its own, so concurrent requests never
// complete each other's records. The slots are swapped atomically, without a
// lock: nothing here waits, and shut-down can never find the list held by a
// thread that the system ended. More requests in flight than slots simply
// close their extra events.
constexpr size_t IdleEventSlots = 16;
constinit std::atomic<HANDLE> IdleEvents[IdleEventSlots] = {};

HANDLE TakeRequestEvent() {
  for (std::atomic<HANDLE>& slot : IdleEvents) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (HANDLE hEvent = slot.exchange(nullptr, std::memory_order_acquire)) return hEvent;
  }
  return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The event must have had its request's signal: issuing the next request
// resets it, and a late signal would then complete that request's wait.
void GiveBackRequestEvent(HANDLE hEvent) {
  for (std::atomic<HANDLE>& slot : IdleEvents) {
    HANDLE empty = nullptr;
    if (slot.compare_exchange_strong(empty, hEvent, std::memory_order_release, std::memory_order_relaxed)) return;
  }
  CloseAndInvalidate(hEvent);
}

}  // namespace

void CloseRequestEvents() {
  for (std::atomic<HANDLE>& slot : IdleEvents) {
    HANDLE hEvent = slot.exchange(nullptr, std::memory_order_acquire);
    if (hEvent != nullptr) CloseAndInvalidate(hEvent);
  }
}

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
    HANDLE hEvent = TakeRequestEvent();
    if (hEvent == nullptr) return Outcome(false, GetLastError());
    OVERLAPPED own{};
    own.hEvent = hEvent;
    bool reusable = true;
    BOOL done = DeviceIoControl(hDevice, IoControlCode, pIn, InSize, pOut, OutSize, pBytes, &own);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
      // The wait is on the event, not on the record: the completion writes
      // the record first and signals the event last, and only after that
      // signal may the event serve another request.
      reusable = WaitForSingleObject(hEvent, INFINITE) == WAIT_OBJECT_0;
      done = reusable && GetOverlappedResult(hDevice, &own, pBytes, FALSE);
    }
    // Taken before the event is given back: a clean-up call may change it.
    const DWORD lastError = done ? 0 : GetLastError();
    if (reusable) {
      GiveBackRequestEvent(hEvent);
    } else {
      CloseAndInvalidate(hEvent);
    }
    return Outcome(done != FALSE, lastError);
  });
}

}  // namespace veyra
