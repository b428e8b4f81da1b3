// Access to a caller's memory that may not be mapped.
//
// The exports must turn a processor fault on a caller's buffer into a result
// code. MinGW's compiler has no structured exception handling, so instead of
// catching the fault we check before we touch: on Linux the kernel makes the
// copy and reports a bad address instead of faulting; on Windows the pages
// are looked up (committed, with the access wanted) before the copy.
#pragma once

#include <cstddef>

namespace rtl {

// Copies n bytes from our own memory to a caller's buffer. False when any
// byte of the destination cannot be written; part of it may have been.
bool GuardedWrite(void* callerDst, const void* src, std::size_t n) noexcept;

// Copies n bytes from a caller's buffer into our own memory. False when any
// byte of the source cannot be read.
bool GuardedRead(void* dst, const void* callerSrc, std::size_t n) noexcept;

// Clears n bytes of a caller's buffer. False when any byte of it cannot be
// written; part of it may have been.
bool GuardedZero(void* callerDst, std::size_t n) noexcept;

// What a request's issue checks of a caller's two buffers at once: copies n
// bytes from `callerSrc` into our own memory and proves that every page of
// `callerProbe` (m bytes) can be read and written, by reading one byte of
// each page and writing the same byte back. On Linux both take one kernel
// call where the buffer spans few pages. False when any byte of the source
// or any page of the probed buffer cannot be had; part of dst may be
// written.
bool GuardedReadAndProbe(void* dst, const void* callerSrc, std::size_t n, void* callerProbe, std::size_t m) noexcept;

// Proves that every page of a caller's record (n bytes) can be read and
// written, without changing it: one byte of each page is read and written
// back, as the probe above does. For a record that is handed on to code
// which touches it unguarded (the system, a driver). False when any page
// cannot be had.
bool GuardedProbe(void* callerRecord, std::size_t n) noexcept;

// Proves that each page of the caller's n bytes at `callerSrc` can be read,
// one byte of each page in order, stopping at the first that cannot: one
// step per page up to the first bad one, and nothing allocated, whatever n
// claims. False when a page cannot be read or the range wraps around the
// address space; true for n = 0.
bool GuardedProbeRead(const void* callerSrc, std::size_t n) noexcept;

template <typename T>
bool GuardedStore(T* callerDst, const T& value) noexcept {
  return GuardedWrite(callerDst, &value, sizeof(T));
}

template <typename T>
bool GuardedLoad(const T* callerSrc, T& value) noexcept {
  return GuardedRead(&value, callerSrc, sizeof(T));
}

// ---- what each system's half provides -------------------------------------
// The checked copies that the calls above are made of: FaultGuardWin32.cpp
// and FaultGuardPosix.cpp, one of which each build compiles. None of them
// faults on a caller's memory; each is false when a byte it should have
// cannot be had.
namespace guard {

// Which side of the copy is the caller's memory.
enum class Direction { kFromCaller, kToCaller };

// Copies n bytes from src to dst; the side that `dir` names is the caller's.
bool Copy(void* dst, const void* src, std::size_t n, Direction dir);
// Proves that every page of the caller's m bytes (m > 0) can be read and
// written, leaving them as they were.
bool Probe(void* probe, std::size_t m);
// Copy from the caller's src, then Probe of m bytes (none for m = 0): as one
// system call where the system allows it.
bool CopyAndProbe(void* dst, const void* src, std::size_t n, void* probe, std::size_t m);
// Proves that every page of the caller's n bytes (n > 0) can be read,
// stopping at the first that cannot; false for a range that wraps around.
bool ProbeReadable(const void* p, std::size_t n);

}  // namespace guard

}  // namespace rtl
