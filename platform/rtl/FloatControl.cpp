#include "FloatControl.h"

#include <cfenv>

#if defined(_WIN32)
#  include <float.h>
#else
#  include <fpu_control.h>
#endif

namespace rtl {

#if defined(_WIN32)

// _control87 sets the x87 and the SSE unit alike.
ExtendedPrecisionScope::ExtendedPrecisionScope() noexcept
    : savedControl_(_control87(0, 0)), savedRounding_(0) {
  _control87(_PC_64 | _RC_NEAR, _MCW_PC | _MCW_RC);
}

ExtendedPrecisionScope::~ExtendedPrecisionScope() { _control87(savedControl_, _MCW_PC | _MCW_RC); }

#else

namespace {
constexpr fpu_control_t kPrecisionAndRounding = _FPU_EXTENDED | _FPU_DOUBLE | _FPU_SINGLE | _FPU_RC_NEAREST |
                                               _FPU_RC_DOWN | _FPU_RC_UP | _FPU_RC_ZERO;
}

// The x87 does the long double arithmetic; the SSE unit's rounding mode
// follows fesetround.
ExtendedPrecisionScope::ExtendedPrecisionScope() noexcept : savedControl_(0), savedRounding_(std::fegetround()) {
  fpu_control_t control;
  _FPU_GETCW(control);
  savedControl_ = control;
  control = (control & ~kPrecisionAndRounding) | _FPU_EXTENDED | _FPU_RC_NEAREST;
  _FPU_SETCW(control);
  std::fesetround(FE_TONEAREST);
}

ExtendedPrecisionScope::~ExtendedPrecisionScope() {
  fpu_control_t control = static_cast<fpu_control_t>(savedControl_);
  _FPU_SETCW(control);
  std::fesetround(savedRounding_);
}

#endif

}  // namespace rtl
