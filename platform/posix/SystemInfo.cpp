// Version, performance counter and local time.
#include "platform/posix/Kernel.h"
#include "platform/posix/WinSim.h"
#include "platform/devices/Clock.h"

#include <chrono>
#include <ctime>

namespace {

// The record GetVersionExW reports: Windows NT 6.1 until a test calls SetVersion.
struct Version {
  DWORD platformId = VER_PLATFORM_WIN32_NT;
  DWORD major = 6;
  DWORD minor = 1;
};

// Guards gVersion, so a reader never sees a record that SetVersion has only partly written.
std::mutex gVersionLock;
Version gVersion;

}  // namespace

using winsim::kernel::Fail;

namespace winsim {

void SetVersion(DWORD platformId, DWORD major, DWORD minor) {
  std::lock_guard<std::mutex> g(gVersionLock);
  gVersion = Version{platformId, major, minor};
}

}  // namespace winsim

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  if (lpVersionInformation == nullptr) return Fail(ERROR_NOACCESS);
  const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  // A null record fails with ERROR_NOACCESS, and any other size fails before a field is written.
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::lock_guard<std::mutex> g(gVersionLock);
  lpVersionInformation->dwMajorVersion = gVersion.major;
  lpVersionInformation->dwMinorVersion = gVersion.minor;
  lpVersionInformation->dwBuildNumber = 0;
  lpVersionInformation->dwPlatformId = gVersion.platformId;
  lpVersionInformation->szCSDVersion[0] = 0;
  // The extended fields are written only when the caller declared the extended size, so memory
  // past a basic record is never touched.
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* extended = reinterpret_cast<OSVERSIONINFOEXW*>(lpVersionInformation);
    extended->wServicePackMajor = 0;
    extended->wServicePackMinor = 0;
    extended->wSuiteMask = 0;
    extended->wProductType = VER_NT_WORKSTATION;
    extended->wReserved = 0;
  }
  return TRUE;
}

// The simulated machine's clock (devices/Clock.h): in real time, the
// monotonic clock in ticks of 100 ns; a test may switch it to virtual time.
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (lpPerformanceCount == nullptr) return Fail(ERROR_NOACCESS);
  lpPerformanceCount->QuadPart = winsim::clock::Now();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (lpFrequency == nullptr) return Fail(ERROR_NOACCESS);
  lpFrequency->QuadPart = winsim::clock::Frequency();
  return TRUE;
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  // Whole seconds go through localtime_r, which uses the host's time zone and no shared buffer.
  // Milliseconds come from the same instant's count since the epoch, so 5,123 ms past a second
  // gives 123.
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted. tm_wday already counts from
  // Sunday as 0, as wDayOfWeek does.
  lpSystemTime->wYear = static_cast<WORD>(tm.tm_year + 1900);
  lpSystemTime->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  lpSystemTime->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  lpSystemTime->wDay = static_cast<WORD>(tm.tm_mday);
  lpSystemTime->wHour = static_cast<WORD>(tm.tm_hour);
  lpSystemTime->wMinute = static_cast<WORD>(tm.tm_min);
  lpSystemTime->wSecond = static_cast<WORD>(tm.tm_sec);
  lpSystemTime->wMilliseconds = static_cast<WORD>(ms);
}
