// The local heap, with a live-block count so that tests can prove a library
// freed what it allocated, and armed failures to reach its out-of-memory
// paths.
#include "platform/posix/Kernel.h"
#include "platform/posix/WinSim.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

struct Heap {
  std::mutex lock;
  std::unordered_set<void*> blocks;
  size_t failuresArmed = 0;
  size_t calls = 0;  // successful LocalAlloc calls so far
};

Heap& TheHeap() {
  static auto* heap = new Heap;
  return *heap;
}

}  // namespace

using winsim::kernel::Fail;

// A zero-byte request still returns a distinct block.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != LMEM_FIXED) return Fail(ERROR_INVALID_PARAMETER, HLOCAL{nullptr});
  Heap& h = TheHeap();
  {
    std::lock_guard<std::mutex> g(h.lock);
    if (h.failuresArmed > 0) {
      --h.failuresArmed;
      return Fail(ERROR_NOT_ENOUGH_MEMORY, HLOCAL{nullptr});
    }
  }
  const size_t n = uBytes == 0 ? 1 : uBytes;
  void* p = std::malloc(n);
  if (p == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, HLOCAL{nullptr});
  std::memset(p, (uFlags & LMEM_ZEROINIT) ? 0 : winsim::kLocalAllocFill, n);
  std::lock_guard<std::mutex> g(h.lock);
  h.blocks.insert(p);
  ++h.calls;
  return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
  if (hMem == nullptr) return nullptr;
  Heap& h = TheHeap();
  {
    std::lock_guard<std::mutex> g(h.lock);
    if (h.blocks.erase(hMem) == 0) return Fail(ERROR_INVALID_HANDLE, hMem);
  }
  std::free(hMem);
  return nullptr;
}

namespace winsim {

size_t LocalAllocCount() {
  Heap& h = TheHeap();
  std::lock_guard<std::mutex> g(h.lock);
  return h.blocks.size();
}

size_t LocalAllocCalls() {
  Heap& h = TheHeap();
  std::lock_guard<std::mutex> g(h.lock);
  return h.calls;
}

void FailLocalAlloc(size_t count) {
  Heap& h = TheHeap();
  std::lock_guard<std::mutex> g(h.lock);
  h.failuresArmed = count;
}

}  // namespace winsim
