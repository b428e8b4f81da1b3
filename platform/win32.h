// The Win32 surface that Veyra, Ostrix and Logger are written against.
//
// This is the only file that chooses between the real Windows headers and our
// own stand-in. Library code includes it and calls Win32 by its Win32 names;
// it never tests the platform itself.
#pragma once

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#  include <setupapi.h>
#else
#  include "posix/Win32StandIn.h"
#endif
