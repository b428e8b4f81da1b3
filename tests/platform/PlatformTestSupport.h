// Helpers shared by the platform suites: handshakes with the stand-in and a
// real unmapped page for the fault paths.
#pragma once

#include "posix/WinSim.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace platform_test {

// Returns true once `n` threads are blocked waiting on `h`, so that a test
// signals only after its waiters are in place (no sleep involved); false if
// that never happens, so a broken stand-in fails the test instead of hanging.
[[nodiscard]] inline bool AwaitWaiters(HANDLE h, size_t n) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (winsim::WaiterCount(h) != n) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// Two adjacent pages: the first readable and writable, the second mapped
// PROT_NONE, so any access to it is a real processor fault.
class GuardedPages {
 public:
  GuardedPages() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    base_ = static_cast<char*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedPages() { munmap(base_, 2 * page_); }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  size_t PageSize() const { return page_; }
  char* Good() const { return base_; }
  char* Bad() const { return base_ + page_; }
  // The last `n` bytes of the good page; `n` past them lie on the bad page.
  char* GoodTail(size_t n) const { return base_ + page_ - n; }

 private:
  size_t page_;
  char* base_;
};

}  // namespace platform_test
