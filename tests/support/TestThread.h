// The threads the tests start, and the latch they meet at. On Windows the
// threads are the system's own rather than the threads runtime's: the
// runtime's internal locks each make an event the first time they are
// contended and keep it for the life of the process, which a test's handle
// count would take for a leak of the code under test. Elsewhere they are
// std::thread and std::latch.
#pragma once

#include <latch>
#include <thread>

#if defined(_WIN32)
#  include <atomic>
#  include "platform/win32.h"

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

// A count that threads take down and others wait to see at zero, as
// std::latch. The runtime's latch on Windows waits through the threads
// runtime's emulated address wait, which under load was seen to miss its
// wake-up for good; this one waits on a system event.
class Latch {
 public:
  explicit Latch(long count) : count_(count), zero_(CreateEventW(nullptr, TRUE, count <= 0, nullptr)) {
    if (zero_ == nullptr) std::terminate();
  }
  ~Latch() { CloseHandle(zero_); }
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    if (count_.fetch_sub(1) == 1) SetEvent(zero_);
  }
  void wait() const { WaitForSingleObject(zero_, INFINITE); }

 private:
  std::atomic<long> count_;
  const HANDLE zero_;
};

#else

using Thread = std::thread;
using Latch = std::latch;

#endif

}  // namespace testsupport
