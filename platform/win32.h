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
#  include <winioctl.h>
#else
#  include "platform/posix/Win32StandIn.h"
#endif

// The record sizes the libraries hand to Win32 (cbSize fields and size
// arguments). They are fixed by the platform ABI per pointer size, and the
// stand-in follows the same layouts on 32-bit and 64-bit hosts.
#ifdef __cplusplus
#  include <cstddef>
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW");
static_assert(sizeof(void*) != 4 || sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "SP_DEVICE_INTERFACE_DATA, 32-bit");
static_assert(sizeof(void*) != 4 || sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6, "detail data, 32-bit");
static_assert(sizeof(void*) != 4 || sizeof(OVERLAPPED) == 20, "OVERLAPPED, 32-bit");
static_assert(sizeof(void*) != 8 || sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA, 64-bit");
static_assert(sizeof(void*) != 8 || sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "detail data, 64-bit");
static_assert(sizeof(void*) != 8 || sizeof(OVERLAPPED) == 32, "OVERLAPPED, 64-bit");
// A privilege record of one entry, on both pointer sizes.
static_assert(sizeof(TOKEN_PRIVILEGES) == 16 && offsetof(TOKEN_PRIVILEGES, Privileges) == 4, "TOKEN_PRIVILEGES");
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2, "Windows widths");
#endif
