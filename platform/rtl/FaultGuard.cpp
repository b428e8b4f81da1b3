#include "FaultGuard.h"

#include <cstdint>

#if defined(_WIN32)
#  include <cstring>

#  include "win32.h"
#else
#  include <sys/uio.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstdlib>
#endif

namespace rtl {
namespace {

// Which side of the copy is the caller's memory.
enum class Direction { kFromCaller, kToCaller };

#if defined(_WIN32)

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// Walks the regions that cover [p, p+n): each must be committed, carry the
// wanted access, and be neither a guard page (touching it would raise the
// stack-growth exception) nor no-access. The check and the copy are not
// atomic: a caller that frees its own buffer meanwhile is beyond help, as
// with any probe.
bool Accessible(const void* p, std::size_t n, DWORD wanted) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = begin + n;
  if (end < begin) return false;
  for (std::uintptr_t at = begin; at < end;) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(at), &mbi, sizeof mbi) == 0) return false;
    if (mbi.State != MEM_COMMIT) return false;
    if ((mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 || (mbi.Protect & wanted) == 0) return false;
    at = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
  }
  return true;
}

bool Copy(void* dst, const void* src, std::size_t n, Direction dir) {
  const bool ok = dir == Direction::kFromCaller ? Accessible(src, n, kReadable) : Accessible(dst, n, kWritable);
  if (ok) std::memcpy(dst, src, n);
  return ok;
}

#else

// The kernel copies within our own process and reports a bad address with
// EFAULT instead of delivering SIGSEGV. It may stop early at the first bad
// page, so a short count means "retry from there"; a retry that cannot make
// progress ends with EFAULT.
bool Copy(void* dst, const void* src, std::size_t n, Direction dir) {
  auto* d = static_cast<char*>(dst);
  auto* s = static_cast<char*>(const_cast<void*>(src));
  while (n > 0) {
    const iovec to{d, n};
    const iovec from{s, n};
    const ssize_t done = dir == Direction::kFromCaller ? process_vm_readv(getpid(), &to, 1, &from, 1, 0)
                                                       : process_vm_writev(getpid(), &from, 1, &to, 1, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done == 0 || (done < 0 && errno == EFAULT)) return false;
    // Any other error means the kernel would not make the copy at all (a
    // sandbox forbidding the call, say): every caller buffer would look
    // bad, so stop here rather than answer every export with a fault code.
    if (done < 0) std::abort();
    d += done;
    s += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

#endif

}  // namespace

bool GuardedWrite(void* callerDst, const void* src, std::size_t n) noexcept {
  return n == 0 || Copy(callerDst, src, n, Direction::kToCaller);
}

bool GuardedRead(void* dst, const void* callerSrc, std::size_t n) noexcept {
  return n == 0 || Copy(dst, callerSrc, n, Direction::kFromCaller);
}

}  // namespace rtl
