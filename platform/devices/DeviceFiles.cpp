// Device files and overlapped I/O control requests.
//
// A request lives in three places until it completes: the caller's
// OVERLAPPED record (status "pending"), the file's pending list (so that
// CloseHandle can end it) and the driver. The driver writes its reply into
// the request's own buffer, never the caller's. The first completion, from
// whatever thread the driver uses, copies the reported bytes to the caller,
// writes the record and only then signals the record's event and the file,
// because a client that wakes on the event reads the buffer and the record at
// once.
#include "platform/devices/DeviceCalls.h"
#include "platform/devices/Locks.h"
#include "platform/rtl/FaultGuard.h"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace winsim {

struct IoRequest::State {
  Mutex lock;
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
  assert(error <= 0xFFFF && "a Win32 error, which the record carries in 16 bits");
  // The callback may drop the last reference to this request; keep the state
  // and touch no member after it runs.
  std::shared_ptr<State> s = state_;
  std::function<void(bool, DWORD, DWORD)> fn;
  {
    std::lock_guard<Mutex> g(s->lock);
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
  // probed at issue. A driver that completes the request inside the call
  // that issued it, on that thread, writes it moments later, before the
  // caller has its answer: a plain copy. Any later completion uses the
  // guarded copy, which keeps a caller that has let its buffer go since from
  // taking the completing thread down.
  if (const DWORD n = std::min(bytesReturned, outputSize_); n != 0) {
    if (issuing_.load(std::memory_order_relaxed) && GetCurrentThreadId() == threadId_) {
      std::memcpy(callerOutput_, output_, n);
    } else {
      rtl::GuardedWrite(callerOutput_, output_, n);
    }
  }
  // Outside the request's lock: the callback takes the device layer's lock.
  if (fn) fn(success, error, bytesReturned);
  return true;
}

bool IoRequest::Completed() const {
  std::lock_guard<Mutex> g(state_->lock);
  return state_->completed;
}

void IoRequest::SetIssuing(bool inCall) { issuing_.store(inCall, std::memory_order_relaxed); }

void IoRequest::OnComplete(std::function<void(bool success, DWORD error, DWORD bytes)> fn) {
  std::unique_lock<Mutex> g(state_->lock);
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

namespace winsim::devices {
namespace {

// Inputs up to this size are copied before they are checked, in the same
// kernel call as the check: the copy costs no more than the check would.
constexpr DWORD kInputProvedFirst = 64 * 1024;

// The device layer's side of one request, for a caller that waits on it.
struct Operation {
  Mutex lock;
  ConditionVariable cv;
  bool done = false;
  bool success = false;
  DWORD error = 0;
  DWORD bytes = 0;
};

struct File {
  File(std::shared_ptr<Device> dev, FileId fid, bool ovl, HANDLE ev)
      : device(std::move(dev)), id(fid), overlapped(ovl), event(ev) {}
  const std::shared_ptr<Device> device;
  const FileId id;
  const bool overlapped;
  // The handle the caller holds: a manual-reset event of the platform, reset
  // when a request is issued and set when one completes, which is what
  // GetOverlappedResult waits on when the record has no event of its own.
  const HANDLE event;
  // Both guarded by Files::lock. Once `open` is false the event is never
  // signalled again, since its handle value may already name another object.
  bool open = true;
  std::vector<IoRequestPtr> pending;
};

// Never destroyed: a library may close its devices from its own static
// destructors at exit.
struct Files {
  // Every request looks its file up, and so does every CloseHandle, of any
  // object, from every thread; only opens and closes change the table. So
  // it has a lock of its own, which lookups share.
  SharedMutex tableLock;
  std::unordered_map<HANDLE, std::shared_ptr<File>> byHandle;
  // The files' `open` and `pending`, and the records and events that issues
  // and completions change. Taken before `tableLock` where both are held.
  Mutex lock;
  std::atomic<FileId> nextId{1};
  std::atomic<size_t> overlappingSynchronous{0};
};

Files& TheFiles() {
  static auto* files = new Files;
  return *files;
}

std::shared_ptr<File> FindFile(HANDLE h) {
  Files& f = TheFiles();
  std::shared_lock<SharedMutex> g(f.tableLock);
  auto it = f.byHandle.find(h);
  return it == f.byHandle.end() ? nullptr : it->second;
}

// The record's event as the system holds it: a reference taken at issue, so
// that the completion signals that object even when the caller has changed
// the record or closed its handle since.
HANDLE ReferenceEvent(HANDLE hEvent) {
  HANDLE reference = nullptr;
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, hEvent, self, &reference, 0, FALSE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return reference;
}

// The synchronous path of a request sent without a record on an overlapped
// handle: when the driver keeps the request, the call waits until the file
// is signalled, which any completion on it does. Returns false when that was
// another request's completion and this one is still pending; the system
// gives such a call no answer of its own to report either.
bool WaitForOwnCompletion(HANDLE fileReference, const IoRequest& request, bool kept) {
  if (!kept || request.Completed()) return true;
  WaitForSingleObject(fileReference, INFINITE);
  return request.Completed();
}

}  // namespace

}  // namespace winsim::devices

size_t winsim::OverlappingSynchronousRequests() { return devices::TheFiles().overlappingSynchronous.load(); }

using namespace winsim;
using namespace winsim::devices;

HANDLE WINAPI SimCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                             DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::shared_ptr<Device> device = FindDevice(reinterpret_cast<const char16_t*>(lpFileName));
  if (!device) {
    return CreateOtherFile(lpFileName, dwDesiredAccess, dwShareMode, sa, dwCreationDisposition, dwFlagsAndAttributes,
                           hTemplateFile);
  }
  Files& files = TheFiles();
  const FileId id = files.nextId.fetch_add(1);
  if (DWORD error = device->Open(id, dwFlagsAndAttributes)) return Fail(error, INVALID_HANDLE_VALUE);
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    const DWORD error = GetLastError();
    device->Close(id);
    return Fail(error, INVALID_HANDLE_VALUE);
  }
  auto file = std::make_shared<File>(std::move(device), id, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, event);
  {
    std::lock_guard<SharedMutex> g(files.tableLock);
    files.byHandle.emplace(event, std::move(file));
  }
  SetLastError(ERROR_SUCCESS);
  return event;
}

HANDLE WINAPI SimCreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                             DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const std::u16string path = Widen(lpFileName);
  return SimCreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), dwDesiredAccess, dwShareMode, sa,
                        dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL WINAPI SimDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                               LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                               LPOVERLAPPED lpOverlapped) {
  std::shared_ptr<File> file = FindFile(hDevice);
  if (!file) {
    return OtherIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                          lpBytesReturned, lpOverlapped);
  }
  // The driver never sees a buffer the caller cannot provide: the input must
  // be readable, and every page of the output readable and writable. The
  // size is the caller's word until its memory bears it out: a large input
  // is proved page by page, stopping at the first bad one, before its copy
  // is made, so that a wild size costs a page or two rather than the memory
  // it names. A small one is copied and probed in one step.
  if (nInBufferSize > kInputProvedFirst && !rtl::GuardedProbeRead(lpInBuffer, nInBufferSize))
    return Fail(ERROR_NOACCESS);
  std::vector<uint8_t> input;
  try {
    input.resize(nInBufferSize);
  } catch (const std::exception&) {
    // Readable, and more than there is memory (or, in a 32-bit process,
    // address space) to copy it to: bad_alloc or length_error.
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!rtl::GuardedReadAndProbe(input.data(), lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize))
    return Fail(ERROR_NOACCESS);
  if (lpOverlapped == nullptr && lpBytesReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);

  // The record's event, which issuing resets below, must be one.
  HANDLE event = nullptr;
  if (lpOverlapped != nullptr && lpOverlapped->hEvent != nullptr) {
    if ((event = ReferenceEvent(lpOverlapped->hEvent)) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  }
  auto request = std::make_shared<IoRequest>(file->id, dwIoControlCode, std::move(input),
                                             static_cast<uint8_t*>(lpOutBuffer), nOutBufferSize,
                                             lpOverlapped != nullptr, GetCurrentThreadId(),
                                             GetThreadPriority(GetCurrentThread()));
  request->SetRecord(lpOverlapped);
  auto op = std::make_shared<Operation>();
  // A call without a record on an overlapped handle waits, as the system's
  // does, on the file object itself; this reference keeps the object for the
  // wait even when another thread closes the handle meanwhile.
  const bool waitsOnFile = file->overlapped && lpOverlapped == nullptr;
  HANDLE fileReference = nullptr;
  {
    Files& files = TheFiles();
    std::lock_guard<Mutex> g(files.lock);
    // Closed since the lookup? Then CloseHandle may already have ended the
    // pending list, and this request would escape it.
    if (!file->open) {
      if (event != nullptr) ::CloseHandle(event);
      return Fail(ERROR_INVALID_HANDLE);
    }
    if (waitsOnFile && (fileReference = ReferenceEvent(file->event)) == nullptr) {
      const DWORD error = GetLastError();
      if (event != nullptr) ::CloseHandle(event);
      return Fail(error);
    }
    // The record's event is reset under the lock that its last completion
    // held from publishing the record until it signalled the event: a
    // caller who saw that record complete and reissues it at once would
    // otherwise have the old completion's signal land on the new request,
    // which then looks complete while it is pending. (On the system the
    // completion reaches the issuer as one step.)
    if (event != nullptr && !ResetEvent(event)) {
      ::CloseHandle(event);
      return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpOverlapped != nullptr) {
      lpOverlapped->InternalHigh = 0;
      std::atomic_ref<ULONG_PTR>(lpOverlapped->Internal).store(kStatusPending, std::memory_order_relaxed);
    }
    ResetEvent(file->event);
    file->pending.push_back(request);
  }
  IoRequest* raw = request.get();
  // In the order the system keeps: the record, then its event and the file,
  // and only then the caller of a synchronous call, which may reuse the
  // record and its event as soon as it returns.
  request->OnComplete([file, op, event, raw, record = lpOverlapped](bool success, DWORD error, DWORD bytes) {
    {
      // The record and its event as one step to an issuer (see the reset
      // at issue), then the file. The threads they wake are told once the
      // lock is free.
      const WakesHeld wakes;
      Files& files = TheFiles();
      std::lock_guard<Mutex> g(files.lock);
      if (record != nullptr) {
        record->InternalHigh = bytes;
        std::atomic_ref<ULONG_PTR>(record->Internal).store(EncodeStatus(success, error), std::memory_order_release);
      }
      if (event != nullptr) SetEvent(event);
      std::erase_if(file->pending, [raw](const IoRequestPtr& r) { return r.get() == raw; });
      if (file->open) SetEvent(file->event);
    }
    if (event != nullptr) ::CloseHandle(event);
    {
      std::lock_guard<Mutex> g(op->lock);
      op->done = true;
      op->success = success;
      op->error = error;
      op->bytes = bytes;
    }
    op->cv.notify_all();
  });

  bool kept;
  {
    struct Issuing {
      explicit Issuing(IoRequest& r) : request(r) { request.SetIssuing(true); }
      ~Issuing() { request.SetIssuing(false); }
      IoRequest& request;
    } issuing(*request);
    kept = file->device->IoControl(request);
  }

  if (waitsOnFile) {
    const bool own = WaitForOwnCompletion(fileReference, *request, kept);
    ::CloseHandle(fileReference);
    if (!own) {
      TheFiles().overlappingSynchronous.fetch_add(1);
      return Fail(ERROR_IO_PENDING);
    }
  }
  std::unique_lock<Mutex> g(op->lock);
  // A handle opened without FILE_FLAG_OVERLAPPED makes every call
  // synchronous; so does a call without a record, once the file says so.
  if (!file->overlapped || waitsOnFile) {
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

namespace winsim::devices {

bool CloseDevice(HANDLE hObject) {
  // Most handles closed are not files: they are told apart by a lookup.
  if (!FindFile(hObject)) return false;
  std::shared_ptr<File> file;
  std::vector<IoRequestPtr> pending;
  HANDLE signal = nullptr;
  bool closedWithEntry = false;
  {
    Files& files = TheFiles();
    std::lock_guard<Mutex> g(files.lock);
    std::lock_guard<SharedMutex> t(files.tableLock);
    auto it = files.byHandle.find(hObject);
    // Closed by another thread since the lookup: the platform's close of
    // the handle fails, as a second close does.
    if (it == files.byHandle.end()) return false;
    file = it->second;
    pending = file->pending;
    // The last signal below goes through a reference of its own.
    if (!pending.empty()) signal = ReferenceEvent(file->event);
    files.byHandle.erase(it);
    file->open = false;
    // The handle goes with its entry, in one step: another thread closing
    // it at the same time finds neither, and fails, and a handle value the
    // system may give to a new object at once is never closed twice. Only
    // a late signal that has no reference of its own keeps it a little
    // longer.
    closedWithEntry = pending.empty() || signal != nullptr;
    if (closedWithEntry) ClosePlatformHandle(file->event);
  }
  // The driver ends what it keeps with its own status; whatever it did not
  // keep (a request still on its way in) ends as the system ends it.
  file->device->Close(file->id);
  for (const IoRequestPtr& r : pending) r->Complete(false, ERROR_OPERATION_ABORTED, 0);
  // The ends above no longer signal the closed file; a synchronous call
  // still waiting on it (through its own reference) must learn of its end.
  if (!pending.empty()) SetEvent(signal != nullptr ? signal : file->event);
  if (signal != nullptr) ::CloseHandle(signal);
  if (!closedWithEntry) ClosePlatformHandle(file->event);
  return true;
}

}  // namespace winsim::devices

BOOL WINAPI SimCancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  std::shared_ptr<File> file = FindFile(hFile);
  if (!file) return OtherCancelIo(hFile, lpOverlapped);
  std::vector<IoRequestPtr> pending;
  {
    std::lock_guard<Mutex> g(TheFiles().lock);
    pending = file->pending;
  }
  // Completed outside the lock: each completion takes it to leave the list.
  // With a record, only the requests issued with that record.
  bool cancelled = false;
  for (const IoRequestPtr& r : pending)
    if (lpOverlapped == nullptr || r->Record() == lpOverlapped)
      cancelled |= r->Complete(false, ERROR_OPERATION_ABORTED, 0);
  return cancelled ? TRUE : Fail(ERROR_NOT_FOUND);
}
