// The reader of a run. It keeps four DMA reads queued with the driver, so
// that the board always has a buffer to fill, completes the oldest, hands
// its buffer to the writer and queues the next read. It does no formatting
// and no file I/O of its own.
#include "logger/DataThread.h"

#include "logger/LogThread.h"
#include "platform/rtl/KernelObjects.h"
#include "veyra.h"

#include <deque>
#include <memory>
#include <string>

namespace logger {

// One DMA read, queued or waiting to be queued again. The record and its
// event serve the whole run; only the buffer is replaced after each read.
struct TDmaRequest {
  void* Buffer = nullptr;
  OVERLAPPED Overlapped{};
};

namespace {

// Reads kept queued with the driver.
constexpr size_t ReadsInFlight = 4;

// The driver's ways of saying that a read ended well.
constexpr DWORD ErrorNoMoreFiles = 18;
constexpr DWORD ErrorEndOfMedia = 757;

DWORD ErrorFromResult(BOOL Ok) {
  if (Ok) return ERROR_SUCCESS;
  const DWORD e = GetLastError();
  return e != ERROR_SUCCESS ? e : ERROR_GEN_FAILURE;
}

void* NewBuffer(uint32_t Size) { return LocalAlloc(LPTR, Size); }

void FreeDmaRequest(TDmaRequest* Request) {
  if (Request == nullptr) return;
  if (Request->Buffer != nullptr) LocalFree(Request->Buffer);
  if (Request->Overlapped.hEvent != nullptr) CloseHandle(Request->Overlapped.hEvent);
  delete Request;
}

// A request with a zero-filled buffer and its own auto-reset event, or nil
// when either cannot be had.
TDmaRequest* NewDmaRequest(uint32_t Size) {
  auto* request = new TDmaRequest;
  request->Buffer = NewBuffer(Size);
  request->Overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (request->Buffer != nullptr && request->Overlapped.hEvent != nullptr) return request;
  FreeDmaRequest(request);
  return nullptr;
}

}  // namespace

TDataThread::TDataThread(const TRunSettings& Run)
    : Run_(Run), hDoneEvent_(rtl::NewEvent(true)), hTerminateEvent_(rtl::NewEvent(true)), hReadingEvent_(rtl::NewEvent(true)) {}

TDataThread::~TDataThread() {
  // The thread uses the events to its end, so it is waited for before they
  // go; the base destruction then finds it finished.
  Terminate();
  if (Started()) WaitFor();
  CloseHandle(hReadingEvent_);
  CloseHandle(hTerminateEvent_);
  CloseHandle(hDoneEvent_);
}

void TDataThread::Terminate() noexcept {
  rtl::TThread::Terminate();
  SetEvent(hTerminateEvent_);
}

bool TDataThread::IsDone() const { return WaitForSingleObject(hDoneEvent_, 0) == WAIT_OBJECT_0; }

bool TDataThread::WaitUntilReading(DWORD Milliseconds) const {
  return WaitForSingleObject(hReadingEvent_, Milliseconds) == WAIT_OBJECT_0;
}

DWORD TDataThread::AwaitOldest(HANDLE hDevice, TDmaRequest& Request, DWORD& Bytes) {
  // Also woken by Terminate, so that a driver that neither completes nor
  // cancels the read cannot hold the run's end.
  const HANDLE events[] = {Request.Overlapped.hEvent, hTerminateEvent_};
  const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (woken != WAIT_OBJECT_0) return woken == WAIT_OBJECT_0 + 1 ? ERROR_OPERATION_ABORTED : ErrorFromResult(FALSE);
  return ErrorFromResult(GetOverlappedResult(hDevice, &Request.Overlapped, &Bytes, FALSE));
}

void TDataThread::Execute() {
  // A run that ends before any read is queued.
  const auto endEarly = [this](DWORD Error, const char* Doing) {
    SetReturnValue(Error);
    PostLogLine(Wnd, ErrorLine(Error, Doing));
    SignalEnd();
  };
  HANDLE hDevice = nullptr;
  DWORD code = PIO_GetDeviceHandle(Run_.DeviceIndex, &hDevice);
  if (code != ERROR_SUCCESS) return endEarly(code, "getting device handle");
  auto logThread = std::make_unique<TLogThread>(Run_.LogFormat, Wnd);
  if (const DWORD openError = logThread->OpenLog(Suffix)) {
    // Nothing to write to: no read is queued, and the writer goes first.
    logThread.reset();
    return endEarly(openError, "creating log file");
  }
  logThread->Start();

  std::deque<TDmaRequest*> pending;  // queued with the driver, oldest first
  std::deque<TDmaRequest*> idle;     // completed, waiting to be queued again
  TDmaRequest* left = nullptr;       // the request the loop left with, never queued
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  for (;;) {
    if (pending.size() == ReadsInFlight) {
      TDmaRequest* p = pending.front();
      pending.pop_front();
      DWORD bytes = 0;
      code = AwaitOldest(hDevice, *p, bytes);
      if (code == ErrorNoMoreFiles || code == ErrorEndOfMedia) code = ERROR_SUCCESS;
      if (code != ERROR_SUCCESS) {
        // Woken by Terminate, the driver may still hold it.
        pending.push_front(p);
        break;
      }
      // Only what the driver transferred is handed on.
      logThread->Enqueue({p->Buffer, bytes});
      p->Buffer = NewBuffer(Run_.DMADataSize);
      if (p->Buffer == nullptr) {
        code = ERROR_NOT_ENOUGH_MEMORY;
        left = p;
        break;
      }
      idle.push_back(p);
    } else {
      TDmaRequest* p = nullptr;
      if (!idle.empty()) {
        p = idle.front();
        idle.pop_front();
      } else if ((p = NewDmaRequest(Run_.DMADataSize)) == nullptr) {
        code = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
      code = PIO_DMAPiongIn(Run_.DeviceIndex, p->Buffer, Run_.DMADataSize, &p->Overlapped);
      if (code != ERROR_SUCCESS && code != ERROR_IO_PENDING) {
        left = p;
        break;
      }
      pending.push_back(p);
      if (pending.size() == ReadsInFlight) SetEvent(hReadingEvent_);
    }
    // A file that cannot be written ends the run with the writer's error.
    if (const DWORD writeError = logThread->WriteError()) {
      code = writeError;
      break;
    }
    if (Terminated()) {
      code = ERROR_OPERATION_ABORTED;
      break;
    }
  }

  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  // No request may be freed while the driver still holds its read: each one
  // still queued is cancelled and its end waited for, oldest first.
  for (TDmaRequest* p : pending) {
    CancelIoEx(hDevice, &p->Overlapped);
    DWORD bytes = 0;
    GetOverlappedResult(hDevice, &p->Overlapped, &bytes, TRUE);
  }
  FreeDmaRequest(left);
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) FreeDmaRequest(*it);
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) FreeDmaRequest(*it);
  // Every buffer still queued is written before the file is closed.
  const DWORD writeError = logThread->Finish();
  logThread.reset();
  if (writeError != ERROR_SUCCESS) code = writeError;

  Sleep(1);
  if (Wnd != nullptr) Wnd->Post(WM_QUEUEDEPTH, 0);
  SetReturnValue(code);
  PostLogLine(Wnd, code == ERROR_OPERATION_ABORTED ? std::string("Worker thread was stopped.")
                                                   : "Worker thread exiting with " + std::to_string(code) + ".");
  SignalEnd();
}

void TDataThread::SignalEnd() {
  // Also a Go still waiting for the first reads may go on.
  SetEvent(hReadingEvent_);
  SetEvent(hDoneEvent_);
}

}  // namespace logger
