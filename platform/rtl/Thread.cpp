// The runtime thread class over CreateThread and the thread handle.
#include "platform/rtl/Thread.h"

#include <system_error>

namespace rtl {

std::atomic<long> TThread::running_{0};

TThread::TThread() {
  // The module of this code, held for the thread. Without it (a program,
  // which is never unloaded, has none on Linux) the thread simply returns.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&TThread::ThreadProc),
                          &module_))
    module_ = nullptr;
  // The thread reads nothing of the object until Start resumes it, by which
  // time the most derived constructor has finished.
  ++running_;
  handle_ = CreateThread(nullptr, 0, &ThreadProc, this, CREATE_SUSPENDED, &threadId_);
  if (handle_ == nullptr) {
    const DWORD error = GetLastError();
    --running_;
    if (module_ != nullptr) FreeLibrary(module_);
    throw std::system_error(static_cast<int>(error), std::system_category(), "CreateThread");
  }
}

TThread::~TThread() {
  // On its own thread only FreeOnTerminate deletes the object, after Execute
  // returned: waiting there would wait for itself. A thread that has
  // finished with the object is not waited for: it may be held up in the
  // system on its way out (by the loader lock, when this runs in the
  // module's detach), and it touches nothing of ours any more.
  if (GetCurrentThreadId() != threadId_ && !finished_.load()) {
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
  // A finished thread has left its return value behind; its OS thread may
  // still be on its way out, which is no longer ours to wait for.
  if (!finished_.load()) WaitForSingleObject(handle_, INFINITE);
  return returnValue_;
}

bool TThread::SetPriority(int priority) noexcept { return SetThreadPriority(handle_, priority) != FALSE; }

int TThread::Priority() const noexcept { return GetThreadPriority(handle_); }

DWORD WINAPI TThread::ThreadProc(LPVOID param) {
  auto* self = static_cast<TThread*>(param);
  // Read before the object may be gone.
  const HMODULE module = self->module_;
  DWORD code = 0;
  if (!self->skipExecute_) {
    try {
      self->Execute();
    } catch (...) {
      self->fatalException_ = std::current_exception();
      self->returnValue_ = ERROR_INTERNAL_ERROR;
    }
    code = self->returnValue_;
    if (self->freeOnTerminate_.load()) {
      delete self;
      self = nullptr;
    }
  }
  if (self != nullptr) self->finished_.store(true);
  // The last access to the module's data: from here the module may be
  // detached and unmapped under this thread, which runs only system code.
  --running_;
  if (module != nullptr) FreeLibraryAndExitThread(module, code);
  return code;
}

}  // namespace rtl
