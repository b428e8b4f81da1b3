// The POSIX half of the fault guard: the kernel makes every copy of a
// caller's memory and reports a bad address instead of faulting.
#include "platform/rtl/FaultGuard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace rtl::guard {
namespace {

// Without the cross-process copy (user-mode emulators lack it), the bytes
// pass through a pipe of our own: write() reads its buffer and read() fills
// its buffer under the same kernel checks, EFAULT for a bad address. Each
// step moves at most one page, which an empty pipe always holds, so the
// non-blocking pipe never refuses for want of room; a step cut short stops
// at a bad byte, where the next step fails. A fresh pipe per copy means no
// bytes of a failed copy are left for the next one.
constexpr std::size_t kPipeStep = 4096;

// Runs one pipe step again while a signal interrupts it. A bad address
// moves nothing (0); any other failure means the pipe does not behave as
// relied on, and guessing would turn every caller buffer into a fault code.
template <typename Step>
ssize_t Retried(Step step) {
  for (;;) {
    const ssize_t moved = step();
    if (moved >= 0) return moved;
    if (errno == EFAULT) return 0;
    if (errno != EINTR) std::abort();
  }
}

bool CopyThroughPipe(char* d, const char* s, std::size_t n) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  bool ok = true;
  while (ok && n > 0) {
    const ssize_t in = Retried([&] { return write(fds[1], s, std::min(n, kPipeStep)); });
    ok = in > 0;
    for (ssize_t out = 0; ok && out < in;) {
      const ssize_t got = Retried([&] { return read(fds[0], d + out, static_cast<std::size_t>(in - out)); });
      ok = got > 0;
      out += got;
    }
    if (!ok) break;
    d += in;
    s += in;
    n -= static_cast<std::size_t>(in);
  }
  close(fds[0]);
  close(fds[1]);
  return ok;
}

// Our own process id, which the cross-process copy names on every call:
// asked once instead of once per copy. A forked child asks again before it
// copies anything, or it would copy in its parent's memory.
std::atomic<pid_t> ownPid{0};

void ForgetPidInChild() { ownPid.store(0, std::memory_order_relaxed); }

pid_t OwnPid() {
  pid_t pid = ownPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool forgottenAtFork = pthread_atfork(nullptr, nullptr, ForgetPidInChild) == 0;
    pid = getpid();
    // Without the fork hook the cache would outlive a fork: ask every time.
    if (forgottenAtFork) ownPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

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
    const ssize_t done = dir == Direction::kFromCaller ? process_vm_readv(OwnPid(), &to, 1, &from, 1, 0)
                                                       : process_vm_writev(OwnPid(), &from, 1, &to, 1, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done == 0 || (done < 0 && errno == EFAULT)) return false;
    if (done < 0 && errno == ENOSYS) return CopyThroughPipe(d, s, n);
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

namespace {

// Each page of the probed buffer is read and written back, one byte at a
// time through the kernel-checked copy. 4 KiB is the smallest page.
constexpr std::uintptr_t kProbePage = 4096;

// Without `writeBack`, each page is only read.
bool ProbePages(const void* probe, std::size_t m, bool writeBack = true) {
  const auto begin = reinterpret_cast<std::uintptr_t>(probe);
  const std::uintptr_t end = begin + m;
  if (end < begin) return false;
  for (std::uintptr_t at = begin; at < end; at = (at / kProbePage + 1) * kProbePage) {
    char byte;
    void* addr = reinterpret_cast<void*>(at);
    if (!Copy(&byte, addr, 1, Direction::kFromCaller)) return false;
    if (writeBack && !Copy(addr, &byte, 1, Direction::kToCaller)) return false;
  }
  return true;
}

}  // namespace

bool ProbeReadable(const void* p, std::size_t n) { return ProbePages(p, n, false); }

// The copy and the probe as one kernel call: the source's bytes go to our
// buffer, and the first byte of each probed page onto itself, which the
// kernel reads and writes under the same checks as any copy. Only a complete
// transfer counts; anything else (a bad page, a buffer of too many pages, no
// such call) is settled by the separate steps, which tell a bad address from
// a kernel that cannot copy.
bool CopyAndProbe(void* dst, const void* src, std::size_t n, void* probe, std::size_t m) {
  constexpr std::size_t kMaxPieces = 32;
  iovec from[kMaxPieces];
  iovec to[kMaxPieces];
  std::size_t pieces = 0;
  std::size_t total = 0;
  if (n != 0) {
    from[0] = iovec{const_cast<void*>(src), n};
    to[0] = iovec{dst, n};
    pieces = 1;
    total = n;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(probe);
  const std::uintptr_t end = begin + m;
  bool fits = end >= begin;
  for (std::uintptr_t at = begin; fits && at < end; at = (at / kProbePage + 1) * kProbePage) {
    fits = pieces < kMaxPieces;
    if (!fits) break;
    from[pieces] = to[pieces] = iovec{reinterpret_cast<void*>(at), 1};
    ++pieces;
    ++total;
  }
  if (fits && pieces != 0) {
    ssize_t done;
    do {
      done = process_vm_writev(OwnPid(), from, pieces, to, pieces, 0);
    } while (done < 0 && errno == EINTR);
    if (done == static_cast<ssize_t>(total)) return true;
  }
  return Copy(dst, src, n, Direction::kFromCaller) && ProbePages(probe, m);
}

// A probe with nothing to copy: one kernel call for a record on few pages.
bool Probe(void* probe, std::size_t m) { return CopyAndProbe(nullptr, nullptr, 0, probe, m); }

}  // namespace rtl::guard
