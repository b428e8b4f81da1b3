// Our own declarations of the Win32 subset the libraries use, for Linux.
//
// Types keep their Windows widths (DWORD and LONG are 32 bits, WCHAR is a
// UTF-16 unit, HANDLE is pointer-sized) so that record layouts, overflow and
// masking behave as on the real target. Structure sizes are those of Windows
// of the same pointer size (64-bit on the development host, 32-bit in the
// i386 test build); the i686 build checks the 32-bit sizes against the real
// headers.
//
// Every function sets the calling thread's last error the way Win32 does: a
// failing call sets it; a succeeding call leaves it alone unless noted.
//
// One include for the whole surface; each concern has its own header, which
// matches the source that implements it.
#pragma once

#include "platform/posix/LastError.h"
#include "platform/posix/Handles.h"
#include "platform/posix/Sync.h"
#include "platform/posix/Threads.h"
#include "platform/posix/DeviceIo.h"
#include "platform/posix/SetupDi.h"
#include "platform/posix/Heap.h"
#include "platform/posix/SystemInfo.h"
#include "platform/posix/Privileges.h"
#include "platform/posix/Registry.h"
#include "platform/posix/CodePage.h"
