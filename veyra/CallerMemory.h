// A caller's memory as Veyra's exports touch it: only through the fault
// guard, and a fault there answered with the code of the export's rule. The
// rules are named once here; an export picks one, never a code of its own.
#pragma once

#include "veyra/Core.h"
#include "platform/rtl/FaultGuard.h"

#include <cstddef>

namespace veyra {

// One rule for the faults on a caller's memory. Each access is 0 when every
// byte it needed could be had, otherwise the rule's code.
class TCallerMemory {
 public:
  constexpr explicit TCallerMemory(TResultCode onFault) : onFault_(onFault) {}

  // The rule's answer to a guarded access that did or did not succeed.
  TResultCode Of(bool accessed) const { return accessed ? TResultCode(ERROR_SUCCESS) : onFault_; }

  template <typename T>
  TResultCode Store(T* pOut, const T& value) const {
    return Of(rtl::GuardedStore(pOut, value));
  }
  template <typename T>
  TResultCode Load(const T* pIn, T& value) const {
    return Of(rtl::GuardedLoad(pIn, value));
  }
  TResultCode Write(void* pOut, const void* src, std::size_t n) const { return Of(rtl::GuardedWrite(pOut, src, n)); }
  TResultCode Read(void* dst, const void* pIn, std::size_t n) const { return Of(rtl::GuardedRead(dst, pIn, n)); }
  // A record handed on to the system, proved readable and writable first.
  TResultCode Probe(void* pRecord, std::size_t n) const { return Of(rtl::GuardedProbe(pRecord, n)); }

 private:
  TResultCode onFault_;
};

// The analog exports (ADC, BRD, DAC) where they read an argument array,
// clear or preset their outputs, or store an immediate reading: 487.
inline constexpr TCallerMemory AnalogBuffers{ERROR_INVALID_ADDRESS};
// The register exports (PIO) on a pointer that Veyra itself reads or
// writes: 998, with nothing sent to the driver after the fault.
inline constexpr TCallerMemory RegisterBuffers{ERROR_NOACCESS};
// PIO_QueryBARBase's base address, the one output with a code of its own: 12.
inline constexpr TCallerMemory BARBaseOutput{ERROR_INVALID_ACCESS};
// A result stored once the work it reports is done (samples taken from the
// pool, a board name read, a rate): a fault there is an exception inside the
// export, 1359.
inline constexpr TCallerMemory StoredResults{ERROR_INTERNAL_ERROR};

}  // namespace veyra
