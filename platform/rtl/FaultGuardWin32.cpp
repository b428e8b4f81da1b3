// The Windows half of the fault guard: the pages are looked up before they
// are touched.
#include "platform/rtl/FaultGuard.h"

#include <cstdint>
#include <cstring>

#include "platform/win32.h"

namespace rtl::guard {
namespace {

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

}  // namespace

bool Copy(void* dst, const void* src, std::size_t n, Direction dir) {
  const bool ok = dir == Direction::kFromCaller ? Accessible(src, n, kReadable) : Accessible(dst, n, kWritable);
  if (ok) std::memcpy(dst, src, n);
  return ok;
}

bool Probe(void* probe, std::size_t m) { return Accessible(probe, m, kWritable); }

bool CopyAndProbe(void* dst, const void* src, std::size_t n, void* probe, std::size_t m) {
  return Copy(dst, src, n, Direction::kFromCaller) && (m == 0 || Probe(probe, m));
}

bool ProbeReadable(const void* p, std::size_t n) { return Accessible(p, n, kReadable); }

}  // namespace rtl::guard
