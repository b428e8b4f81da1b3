#include "FileStream.h"

#include <atomic>

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <unistd.h>

#  include <cerrno>
#endif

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

#if defined(_WIN32)

DWORD LastErrorOr31() {
  const DWORD e = GetLastError();
  return e != 0 ? e : static_cast<DWORD>(ERROR_GEN_FAILURE);
}

// The name as Windows takes it. A name that is no valid UTF-8 is refused.
bool WideName(const std::string& Name, std::wstring& Wide) {
  if (Name.empty()) return false;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Name.data(), static_cast<int>(Name.size()), nullptr, 0);
  if (n <= 0) return false;
  Wide.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Name.data(), static_cast<int>(Name.size()), Wide.data(), n) == n;
}

HANDLE OpenFile(const std::string& Name, DWORD Share, DWORD Disposition, DWORD& Error) {
  std::wstring wide;
  if (!WideName(Name, wide)) {
    Error = ERROR_INVALID_NAME;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, Share, nullptr, Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  Error = h == INVALID_HANDLE_VALUE ? LastErrorOr31() : 0;
  return h;
}

// One system write of at most Size bytes: 0 and the count written, or the error.
DWORD SystemWrite(HANDLE Handle, const void* Data, size_t Size, size_t& Written) {
  const DWORD chunk = Size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(Size);
  DWORD done = 0;
  if (!WriteFile(Handle, Data, chunk, &done, nullptr)) return LastErrorOr31();
  Written = done;
  return 0;
}

#else

// The Win32 error a caller of this system would see for errno E.
DWORD ErrorFromErrno(int E) {
  switch (E) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
  }
}

int OpenFile(const std::string& Name, int Flags, DWORD& Error) {
  if (Name.empty()) {
    Error = ERROR_PATH_NOT_FOUND;
    return -1;
  }
  int fd;
  do {
    fd = ::open(Name.c_str(), Flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    Error = 0;
  } else {
    // Opening a file that must exist: a missing one is a missing file.
    Error = errno == ENOENT && (Flags & O_CREAT) == 0 ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : ErrorFromErrno(errno);
  }
  return fd;
}

DWORD SystemWrite(int Fd, const void* Data, size_t Size, size_t& Written) {
  ssize_t n;
  do {
    n = ::write(Fd, Data, Size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrorFromErrno(errno);
  Written = static_cast<size_t>(n);
  return 0;
}

#endif

}  // namespace

void TFileStream::FailWritesFrom(long Count, DWORD Error) noexcept {
  armedError.store(Error);
  writesBeforeFailure.store(Count < 0 ? -1 : Count);
}

#if defined(_WIN32)

DWORD TFileStream::CreateEmpty(const std::string& Name) {
  DWORD error;
  HANDLE h = OpenFile(Name, 0, CREATE_ALWAYS, error);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return error;
}

DWORD TFileStream::OpenForWriting(const std::string& Name) {
  Close();
  DWORD error;
  Handle_ = OpenFile(Name, FILE_SHARE_READ, OPEN_EXISTING, error);
  return error;
}

void TFileStream::Close() noexcept {
  if (IsOpen()) CloseHandle(Handle_);
  Handle_ = INVALID_HANDLE_VALUE;
}

#else

DWORD TFileStream::CreateEmpty(const std::string& Name) {
  DWORD error;
  const int fd = OpenFile(Name, O_WRONLY | O_CREAT | O_TRUNC, error);
  if (fd >= 0) ::close(fd);
  return error;
}

// POSIX has no share modes: other writers cannot be kept out here.
DWORD TFileStream::OpenForWriting(const std::string& Name) {
  Close();
  DWORD error;
  Fd_ = OpenFile(Name, O_WRONLY, error);
  return error;
}

void TFileStream::Close() noexcept {
  if (IsOpen()) ::close(Fd_);
  Fd_ = -1;
}

#endif

DWORD TFileStream::Write(const void* Data, size_t Size) {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  const char* p = static_cast<const char*>(Data);
  while (Size > 0) {
    size_t written = 0;
    DWORD error;
    if (ArmedFailure(error)) {
      if (error != 0) return error;
    } else {
#if defined(_WIN32)
      error = SystemWrite(Handle_, p, Size, written);
#else
      error = SystemWrite(Fd_, p, Size, written);
#endif
      if (error != 0) return error;
    }
    if (written == 0) return ERROR_DISK_FULL;
    p += written;
    Size -= written;
  }
  return 0;
}

}  // namespace rtl
