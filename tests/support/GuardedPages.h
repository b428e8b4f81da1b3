// Real pages that fault, for the paths that guard a caller's memory.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#  include "platform/win32.h"
#else
#  include <sys/mman.h>
#  include <unistd.h>
#endif

namespace testsupport {

// Two adjacent pages: the first readable and writable, the second one the
// caller's memory must never reach, of the kind asked for. Any access the
// second page does not allow is a real processor fault.
class GuardedPages {
 public:
  enum class BadPage {
    NoAccess,  // mapped, no access at all
    ReadOnly,  // mapped, readable only
    Guard,     // a guard page: the first touch raises the stack-growth exception (no-access on Linux)
    Unmapped,  // address space that holds no page
  };

  explicit GuardedPages(BadPage bad = BadPage::NoAccess) : bad_(bad) {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(base_, page_, MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    switch (bad) {
      case BadPage::NoAccess: VirtualAlloc(base_ + page_, page_, MEM_COMMIT, PAGE_NOACCESS); break;
      case BadPage::ReadOnly:
        VirtualAlloc(base_ + page_, page_, MEM_COMMIT, PAGE_READWRITE);
        VirtualProtect(base_ + page_, page_, PAGE_READONLY, &old);
        break;
      case BadPage::Guard: VirtualAlloc(base_ + page_, page_, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD); break;
      case BadPage::Unmapped: break;  // reserved, never committed
    }
#else
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<char*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    switch (bad) {
      case BadPage::NoAccess:
      case BadPage::Guard: mprotect(base_ + page_, page_, PROT_NONE); break;
      case BadPage::ReadOnly: mprotect(base_ + page_, page_, PROT_READ); break;
      case BadPage::Unmapped: munmap(base_ + page_, page_); break;
    }
#endif
  }
  ~GuardedPages() {
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    // An unmapped second page is no longer ours: the system may have placed
    // another mapping (a thread's stack, say) in the hole since.
    munmap(base_, bad_ == BadPage::Unmapped ? page_ : 2 * page_);
#endif
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  // Takes write access from the good page: a readable page that ends where
  // the bad one begins.
  void MakeGoodReadOnly() {
#if defined(_WIN32)
    DWORD old;
    VirtualProtect(base_, page_, PAGE_READONLY, &old);
#else
    mprotect(base_, page_, PROT_READ);
#endif
  }

  size_t PageSize() const { return page_; }
  char* Good() const { return base_; }
  char* Bad() const { return base_ + page_; }
  // The last `n` bytes of the good page; `n` past them lie on the bad page.
  char* GoodTail(size_t n) const { return base_ + page_ - n; }

 private:
  size_t page_;
  char* base_;
  BadPage bad_;
};

}  // namespace testsupport
