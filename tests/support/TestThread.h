// The threads the tests start. On Windows they are the system's own threads
// rather than the threads runtime's: the runtime's internal locks each make
// an event the first time they are contended and keep it for the life of the
// process, which a test's handle count would take for a leak of the code
// under test. Elsewhere they are std::thread.
#pragma once

#include <thread>

#if defined(_WIN32)
#  include "win32.h"

#  include <exception>
#  include <functional>
#  include <memory>
#  include <utility>
#endif

namespace testsupport {

#if defined(_WIN32)

class Thread {
 public:
  template <typename Fn, typename... Args>
  explicit Thread(Fn&& fn, Args&&... args)
      : body_(std::make_unique<std::function<void()>>(
            std::bind(std::forward<Fn>(fn), std::forward<Args>(args)...))) {
    handle_ = CreateThread(nullptr, 0, &Run, body_.get(), 0, nullptr);
    if (handle_ == nullptr) std::terminate();
  }
  Thread(Thread&& other) noexcept
      : body_(std::move(other.body_)), handle_(std::exchange(other.handle_, nullptr)) {}
  Thread& operator=(Thread&&) = delete;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // As with std::thread, a thread that is neither joined nor detached ends
  // the program.
  ~Thread() {
    if (handle_ != nullptr) std::terminate();
  }

  bool joinable() const { return handle_ != nullptr; }
  void join() {
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static DWORD WINAPI Run(LPVOID body) {
    (*static_cast<std::function<void()>*>(body))();
    return 0;
  }
  std::unique_ptr<std::function<void()>> body_;
  HANDLE handle_ = nullptr;
};

#else

using Thread = std::thread;

#endif

}  // namespace testsupport
