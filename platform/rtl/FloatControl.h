// The floating-point environment of a computation that must not depend on
// the calling thread's.
//
// The x87 control word belongs to the thread, and client programs set it as
// they please: a graphics library may leave 24-bit precision behind, another
// runtime 53-bit, a numeric library may change the rounding mode. Results
// the library promises bit for bit (extended-precision products, halves
// rounded to even) are computed inside this scope, which sets 64-bit
// precision and round-to-nearest and gives the caller back its own setting.
#pragma once

namespace rtl {

class ExtendedPrecisionScope {
 public:
  ExtendedPrecisionScope() noexcept;
  ~ExtendedPrecisionScope();
  ExtendedPrecisionScope(const ExtendedPrecisionScope&) = delete;
  ExtendedPrecisionScope& operator=(const ExtendedPrecisionScope&) = delete;

 private:
  unsigned savedControl_;
  int savedRounding_;
};

}  // namespace rtl
