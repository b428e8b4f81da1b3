// Win32 stand-in: text conversion.
#pragma once

#include "platform/posix/Win32Types.h"

// The system's ANSI code page is Windows-1252, fixed: CP_ACP and 1252 are
// the only code pages accepted (any other fails with
// ERROR_INVALID_PARAMETER). Every UTF-16 unit gives one byte, as the system
// converts to a single-byte code page: a unit the code page lacks, each half
// of a surrogate pair included, gives the default character (no best-fit
// mapping).
// dwFlags must be 0 (else ERROR_INVALID_FLAGS). cchWideChar -1 converts up to
// and with the terminator. cbMultiByte 0 returns the bytes needed; a smaller
// buffer than that fails with ERROR_INSUFFICIENT_BUFFER and 0. Returns the
// bytes written; nothing terminates the output unless the input carried it.
#define CP_ACP 0u
WINSIM_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                   LPBOOL lpUsedDefaultChar);
