// The C boundary of a library's exports: no C++ exception may cross it into
// a client.
#pragma once

#include "platform/win32.h"

namespace rtl {

// Runs an export's body and turns any C++ exception that leaves it into
// `onException`, with ERROR_INTERNAL_ERROR as the thread's last error.
template <typename T, typename Body>
T ExceptionsTo(T onException, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    SetLastError(ERROR_INTERNAL_ERROR);
    return onException;
  }
}

// The common case: an export that returns a Win32 error number.
template <typename Body>
DWORD ResultOf(Body&& body) noexcept {
  return ExceptionsTo<DWORD>(ERROR_INTERNAL_ERROR, static_cast<Body&&>(body));
}

}  // namespace rtl
