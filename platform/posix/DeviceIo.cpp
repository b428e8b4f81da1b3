// Device files and overlapped I/O control requests.
//
// A request lives in three places until it completes: the caller's
// OVERLAPPED record (status "pending"), the file's pending list (so that
// CloseHandle can abort it) and the driver. The driver writes its reply into
// the request's own buffer, never the caller's. The first completion, from
// whatever thread the driver uses, copies the reported bytes to the caller,
// writes the record and only then signals the event and the file, because a
// client that wakes on the event reads the buffer and the record at once.
#include "Kernel.h"
#include "WinSim.h"
#include "rtl/FaultGuard.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace winsim {

struct IoRequest::State {
  std::mutex lock;
  bool completed = false;
  bool success = false;
  DWORD error = 0;
  DWORD bytes = 0;
  std::function<void(bool, DWORD, DWORD)> onComplete;
};

IoRequest::IoRequest(FileId file, DWORD code, std::vector<uint8_t> input, uint8_t* callerOutput, DWORD outputSize,
                     bool hasOverlapped, DWORD threadId, int threadPriority)
    : file_(file),
      code_(code),
      input_(std::move(input)),
      callerOutput_(callerOutput),
      outputSize_(outputSize),
      heapOutput_(outputSize > kInlineOutput ? std::make_unique<uint8_t[]>(outputSize) : nullptr),
      output_(outputSize == 0 ? nullptr : heapOutput_ ? heapOutput_.get() : inlineOutput_),
      hasOverlapped_(hasOverlapped),
      threadId_(threadId),
      threadPriority_(threadPriority),
      state_(std::make_shared<State>()) {}

bool IoRequest::Complete(bool success, DWORD error, DWORD bytesReturned) {
  // The callback may drop the last reference to this request; keep the state
  // and touch no member after it runs.
  std::shared_ptr<State> s = state_;
  std::function<void(bool, DWORD, DWORD)> fn;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->completed) return false;
    s->completed = true;
    s->success = success;
    s->error = error;
    s->bytes = bytesReturned;
    fn = std::move(s->onComplete);
    s->onComplete = nullptr;
  }
  // Only the winner reaches the caller's buffer, and before the callback
  // tells the caller the request is over: from then on the caller may reuse
  // or free it. An abort reports no bytes and so copies none. The buffer was
  // probed at issue; the guarded copy keeps a caller that unmapped it since
  // from taking the completing thread down.
  if (const DWORD n = std::min(bytesReturned, outputSize_); n != 0) rtl::GuardedWrite(callerOutput_, output_, n);
  // Outside the request's lock: the stand-in's callback takes its own lock.
  if (fn) fn(success, error, bytesReturned);
  return true;
}

bool IoRequest::Completed() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->completed;
}

void IoRequest::OnComplete(std::function<void(bool success, DWORD error, DWORD bytes)> fn) {
  std::unique_lock<std::mutex> g(state_->lock);
  if (!state_->completed) {
    state_->onComplete = std::move(fn);
    return;
  }
  const bool success = state_->success;
  const DWORD error = state_->error;
  const DWORD bytes = state_->bytes;
  g.unlock();
  fn(success, error, bytes);
}

}  // namespace winsim

namespace winsim::kernel {
namespace {

// OVERLAPPED.Internal. Win32 error numbers overlap the pending status
// (ERROR_NO_MORE_ITEMS is 259 = 0x103), so a failure is stored tagged,
// never as its raw error; a failure that carries error 0 stays a failure.
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kFailureTag = 0xE0000000u;
constexpr ULONG_PTR kErrorMask = 0x1FFFFFFFu;

ULONG_PTR EncodeStatus(bool success, DWORD error) { return success ? 0 : (kFailureTag | (error & kErrorMask)); }

// How a completed record ended: true for success, else false with `error`.
bool DecodeStatus(ULONG_PTR status, DWORD& error) {
  if (status == 0) return true;
  error = (status & kFailureTag) == kFailureTag ? static_cast<DWORD>(status & kErrorMask) : static_cast<DWORD>(status);
  return false;
}

// The stand-in's side of one request, for the caller that waits on it.
struct Operation {
  bool done = false;
  bool success = false;
  DWORD error = 0;
  DWORD bytes = 0;
  std::condition_variable cv;
};

struct FileObject final : Object {
  FileObject(std::shared_ptr<Device> dev, FileId fid, bool ovl)
      : Object(Kind::File), device(std::move(dev)), id(fid), overlapped(ovl) {}
  // Signalled when a request on it completes, reset when one is issued; what
  // GetOverlappedResult waits on when the record has no event.
  bool SignalledFor(const ThreadObject&) const override { return signalled; }
  const std::shared_ptr<Device> device;
  const FileId id;
  const bool overlapped;
  bool signalled = false;
  std::vector<IoRequestPtr> pending;
};

// A caller's output buffer is usable when every page of it can be read and
// written. Each page is probed by reading one byte and writing the same byte
// back, through the kernel so that a bad page reports instead of faulting.
bool ProbeWritable(void* p, size_t n) {
  if (n == 0) return true;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = begin + n;
  if (end < begin) return false;
  for (uintptr_t at = begin; at < end; at = (at / page + 1) * page) {
    uint8_t byte;
    void* addr = reinterpret_cast<void*>(at);
    if (!rtl::GuardedRead(&byte, addr, 1) || !rtl::GuardedWrite(addr, &byte, 1)) return false;
  }
  return true;
}

std::atomic<FileId> gNextFileId{1};

template <typename Fn>
auto WithLock(Fn fn) {
  Guard g(Lock());
  return fn();
}

}  // namespace

void CloseFileObject(const std::shared_ptr<Object>& o) {
  auto file = std::static_pointer_cast<FileObject>(o);
  std::vector<IoRequestPtr> pending = WithLock([&] { return std::exchange(file->pending, {}); });
  // The handle is already out of the table, so nothing new can join the
  // list; each completion below takes the lock itself.
  for (const IoRequestPtr& r : pending) r->Complete(false, ERROR_OPERATION_ABORTED, 0);
  file->device->Close(file->id);
}

}  // namespace winsim::kernel

using namespace winsim;
using namespace winsim::kernel;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD dwFlagsAndAttributes, HANDLE) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::shared_ptr<Device> device = FindDevice(lpFileName);
  if (!device) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  const FileId id = gNextFileId.fetch_add(1);
  if (DWORD error = device->Open(id, dwFlagsAndAttributes)) return Fail(error, INVALID_HANDLE_VALUE);
  auto file = std::make_shared<FileObject>(std::move(device), id, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
  HANDLE h = WithLock([&] { return InsertHandleLocked(std::move(file)); });
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const std::u16string path = Widen(lpFileName);
  return CreateFileW(path.c_str(), dwDesiredAccess, dwShareMode, sa, dwCreationDisposition, dwFlagsAndAttributes,
                     hTemplateFile);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  std::shared_ptr<FileObject> file = WithLock([&] { return LookupLocked<FileObject>(hDevice, Kind::File); });
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  // The driver never sees a buffer the caller cannot provide.
  std::vector<uint8_t> input(nInBufferSize);
  if (nInBufferSize != 0 && !rtl::GuardedRead(input.data(), lpInBuffer, nInBufferSize)) return Fail(ERROR_NOACCESS);
  if (!ProbeWritable(lpOutBuffer, nOutBufferSize)) return Fail(ERROR_NOACCESS);
  if (lpOverlapped == nullptr && lpBytesReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);

  ThreadObject& self = CurrentThread();
  const int priority = WithLock([&] { return self.priority; });
  auto request = std::make_shared<IoRequest>(file->id, dwIoControlCode, std::move(input),
                                             static_cast<uint8_t*>(lpOutBuffer), nOutBufferSize,
                                             lpOverlapped != nullptr, self.id, priority);
  auto op = std::make_shared<Operation>();
  {
    Guard g(Lock());
    // Closed since the lookup? Then CloseHandle may already have aborted the
    // pending list, and this request would escape it.
    if (LookupLocked(hDevice) != file) return Fail(ERROR_INVALID_HANDLE);
    // Captured now: the record's event may be changed once the call returns.
    std::shared_ptr<EventObject> event;
    if (lpOverlapped != nullptr && lpOverlapped->hEvent != nullptr) {
      event = LookupLocked<EventObject>(lpOverlapped->hEvent, Kind::Event);
      if (!event) return Fail(ERROR_INVALID_HANDLE);
      event->signalled = false;
    }
    if (lpOverlapped != nullptr) {
      lpOverlapped->Internal = kStatusPending;
      lpOverlapped->InternalHigh = 0;
    }
    file->signalled = false;
    file->pending.push_back(request);
    IoRequest* raw = request.get();
    request->OnComplete([file, op, event, raw, record = lpOverlapped](bool success, DWORD error, DWORD bytes) {
      Guard g(Lock());
      std::erase_if(file->pending, [raw](const IoRequestPtr& r) { return r.get() == raw; });
      if (record != nullptr) {
        record->InternalHigh = bytes;
        record->Internal = EncodeStatus(success, error);
      }
      op->done = true;
      op->success = success;
      op->error = error;
      op->bytes = bytes;
      op->cv.notify_all();
      if (event) {
        event->signalled = true;
        Dispatch(*event);
      }
      file->signalled = true;
      Dispatch(*file);
    });
  }

  const bool kept = file->device->IoControl(request);

  Guard g(Lock());
  // A handle opened without FILE_FLAG_OVERLAPPED makes every call synchronous.
  if (!file->overlapped) {
    op->cv.wait(g, [&] { return op->done; });
  } else if (kept || !op->done) {
    // What the driver answered decides, not whether its completion on
    // another thread happened to come first: a kept request is pending to
    // the caller, who then learns its end from the record or the event as
    // usual. (A driver that keeps nothing yet has not completed is treated
    // as having kept the request.)
    return Fail(ERROR_IO_PENDING);
  }
  if (lpBytesReturned != nullptr) *lpBytesReturned = op->bytes;
  return op->success ? TRUE : Fail(op->error);
}

// With bWait, waits on the record's event, or on the file when the record
// has none, then reports the record. The record is read under the lock that
// its completion writes it under.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (lpOverlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto finish = [&]() -> BOOL {
    if (lpOverlapped->Internal == kStatusPending) return Fail(ERROR_IO_INCOMPLETE);
    if (lpNumberOfBytesTransferred != nullptr)
      *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    DWORD error = 0;
    return DecodeStatus(lpOverlapped->Internal, error) ? TRUE : Fail(error);
  };
  HANDLE waitOn;
  {
    Guard g(Lock());
    if (lpOverlapped->Internal != kStatusPending || !bWait) return finish();
    waitOn = lpOverlapped->hEvent != nullptr ? lpOverlapped->hEvent : hFile;
  }
  if (WaitForSingleObject(waitOn, INFINITE) == WAIT_FAILED) return FALSE;
  Guard g(Lock());
  return finish();
}
