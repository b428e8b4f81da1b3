// The runtime thread class over CreateThread and the thread handle.
#include "rtl/Thread.h"

#include <system_error>

namespace rtl {

TThread::TThread() {
  // The thread reads nothing of the object until Start resumes it, by which
  // time the most derived constructor has finished.
  handle_ = CreateThread(nullptr, 0, &ThreadProc, this, CREATE_SUSPENDED, &threadId_);
  if (handle_ == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateThread");
  }
}

TThread::~TThread() {
  // On its own thread only FreeOnTerminate deletes the object, after Execute
  // returned: waiting there would wait for itself.
  if (GetCurrentThreadId() != threadId_) {
    if (started_) {
      Terminate();
    } else {
      // Closing the handle alone would leave the OS thread suspended for the
      // rest of the process; resumed, it returns without running Execute.
      skipExecute_ = true;
      ResumeThread(handle_);
    }
    WaitForSingleObject(handle_, INFINITE);
  }
  CloseHandle(handle_);
}

void TThread::Start() {
  if (started_) return;
  started_ = true;
  ResumeThread(handle_);
}

void TThread::Terminate() noexcept { terminated_.store(true); }

DWORD TThread::WaitFor() {
  WaitForSingleObject(handle_, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(handle_, &code);
  return code;
}

bool TThread::SetPriority(int priority) noexcept { return SetThreadPriority(handle_, priority) != FALSE; }

int TThread::Priority() const noexcept { return GetThreadPriority(handle_); }

DWORD WINAPI TThread::ThreadProc(LPVOID param) {
  auto* self = static_cast<TThread*>(param);
  if (self->skipExecute_) return 0;
  try {
    self->Execute();
  } catch (...) {
    self->fatalException_ = std::current_exception();
    self->returnValue_ = ERROR_INTERNAL_ERROR;
  }
  // Read before the object may be gone.
  const DWORD code = self->returnValue_;
  if (self->freeOnTerminate_.load()) delete self;
  return code;
}

}  // namespace rtl
