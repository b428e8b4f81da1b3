// The stream's own logic: the open steps, the write loop and the failure a
// test can arm. The system calls are each system's half
// (FileStreamWin32.cpp, FileStreamPosix.cpp).
#include "platform/rtl/FileStream.h"

#include <atomic>

namespace rtl {
namespace {

// The write a test has armed to fail first (see FailWritesFrom), counted
// down by every system write; negative while disarmed.
std::atomic<long> writesBeforeFailure{-1};
std::atomic<DWORD> armedError{0};

// Whether the armed failure takes this write: then Error holds its error.
bool ArmedFailure(DWORD& Error) noexcept {
  long left = writesBeforeFailure.load();
  while (left > 0 && !writesBeforeFailure.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 0) return false;
  Error = armedError.load();
  return true;
}

}  // namespace

void TFileStream::FailWritesFrom(long Count, DWORD Error) noexcept {
  armedError.store(Error);
  writesBeforeFailure.store(Count < 0 ? -1 : Count);
}

DWORD TFileStream::CreateEmpty(const std::string& Name) {
  DWORD error;
  const TSystemFile file = SystemOpen(Name, true, error);
  if (file != NoFile) SystemClose(file);
  return error;
}

DWORD TFileStream::OpenForWriting(const std::string& Name) {
  Close();
  DWORD error;
  File_ = SystemOpen(Name, false, error);
  return error;
}

void TFileStream::Close() noexcept {
  if (IsOpen()) SystemClose(File_);
  File_ = NoFile;
}

DWORD TFileStream::Write(const void* Data, size_t Size) {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  const char* p = static_cast<const char*>(Data);
  while (Size > 0) {
    size_t written = 0;
    DWORD error;
    if (ArmedFailure(error)) {
      if (error != 0) return error;
    } else {
      error = SystemWrite(File_, p, Size, written);
      if (error != 0) return error;
    }
    if (written == 0) return ERROR_DISK_FULL;
    p += written;
    Size -= written;
  }
  return 0;
}

}  // namespace rtl
