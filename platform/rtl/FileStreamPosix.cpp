// The POSIX half of the file stream: a file descriptor.
#include "platform/rtl/FileStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace rtl {
namespace {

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

}  // namespace

// POSIX has no share modes: other writers cannot be kept out here.
TFileStream::TSystemFile TFileStream::SystemOpen(const std::string& Name, bool Create, DWORD& Error) {
  if (Name.empty()) {
    Error = ERROR_PATH_NOT_FOUND;
    return NoFile;
  }
  const int flags = Create ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY;
  int fd;
  do {
    fd = ::open(Name.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    Error = 0;
    return fd;
  }
  // Opening a file that must exist: a missing one is a missing file.
  Error = errno == ENOENT && !Create ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : ErrorFromErrno(errno);
  return NoFile;
}

void TFileStream::SystemClose(TSystemFile File) noexcept { ::close(static_cast<int>(File)); }

DWORD TFileStream::SystemWrite(TSystemFile File, const void* Data, size_t Size, size_t& Written) {
  ssize_t n;
  do {
    n = ::write(static_cast<int>(File), Data, Size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrorFromErrno(errno);
  Written = static_cast<size_t>(n);
  return 0;
}

}  // namespace rtl
