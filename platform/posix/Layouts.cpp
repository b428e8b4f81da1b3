// Record layouts that clients and drivers exchange by size. They must match
// Windows of the same pointer size, because callers set cbSize /
// dwOSVersionInfoSize from sizeof and the calls reject any other value.
//
// Only sizes and offsets are checked: 32-bit Linux aligns 8-byte members to
// 4 where 32-bit Windows aligns them to 8, and no record here depends on
// that; the i686 Windows build checks the real 32-bit layouts.
#include "platform/posix/Win32StandIn.h"

namespace {
constexpr bool k64 = sizeof(void*) == 8;
constexpr std::size_t kPtr = sizeof(void*);
}  // namespace

static_assert(kPtr == 4 || kPtr == 8);
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2);
static_assert(sizeof(HANDLE) == kPtr && sizeof(ULONG_PTR) == kPtr && sizeof(SIZE_T) == kPtr);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(OVERLAPPED) == (k64 ? 32 : 20));
static_assert(offsetof(OVERLAPPED, Internal) == 0 && offsetof(OVERLAPPED, InternalHigh) == kPtr &&
              offsetof(OVERLAPPED, Offset) == 2 * kPtr && offsetof(OVERLAPPED, OffsetHigh) == 2 * kPtr + 4 &&
              offsetof(OVERLAPPED, hEvent) == 2 * kPtr + 8);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (k64 ? 32 : 28));
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == (k64 ? 8 : 6));
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == (k64 ? 8 : 5));
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);
static_assert(sizeof(OSVERSIONINFOW) == 276);
static_assert(sizeof(OSVERSIONINFOEXW) == 284);
static_assert(sizeof(SYSTEMTIME) == 16);
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(LUID) == 8 && sizeof(LUID_AND_ATTRIBUTES) == 12);
static_assert(sizeof(TOKEN_PRIVILEGES) == 16 && offsetof(TOKEN_PRIVILEGES, Privileges) == 4);
