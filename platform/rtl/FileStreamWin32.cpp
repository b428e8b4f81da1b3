// The Windows half of the file stream: a file handle of the system's.
#include "platform/rtl/FileStream.h"

namespace rtl {
namespace {

// The thread's last error, or ERROR_GEN_FAILURE when it reports none, so that a failure is never
// returned as 0, which callers read as success.
DWORD LastErrorOr31() {
  const DWORD e = GetLastError();
  return e != 0 ? e : static_cast<DWORD>(ERROR_GEN_FAILURE);
}

// The name as Windows takes it. A name that is no valid UTF-8 is refused.
bool WideName(const std::string& Name, std::wstring& Wide) {
  if (Name.empty()) return false;
  // With no buffer this call only counts the wide characters; MB_ERR_INVALID_CHARS makes a
  // malformed UTF-8 name give 0.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Name.data(), static_cast<int>(Name.size()), nullptr, 0);
  if (n <= 0) return false;
  Wide.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Name.data(), static_cast<int>(Name.size()), Wide.data(), n) == n;
}

HANDLE HandleOf(std::intptr_t File) { return reinterpret_cast<HANDLE>(File); }

}  // namespace

TFileStream::TSystemFile TFileStream::SystemOpen(const std::string& Name, bool Create, DWORD& Error) {
  std::wstring wide;
  if (!WideName(Name, wide)) {
    Error = ERROR_INVALID_NAME;
    return NoFile;
  }
  const DWORD share = Create ? 0 : FILE_SHARE_READ;
  const DWORD disposition = Create ? CREATE_ALWAYS : OPEN_EXISTING;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE converts to -1, which is NoFile, so the handle is returned as it came.
  Error = h == INVALID_HANDLE_VALUE ? LastErrorOr31() : 0;
  return reinterpret_cast<TSystemFile>(h);
}

void TFileStream::SystemClose(TSystemFile File) noexcept { CloseHandle(HandleOf(File)); }

DWORD TFileStream::SystemWrite(TSystemFile File, const void* Data, size_t Size, size_t& Written) {
  // WriteFile takes a DWORD count, so each call writes at most 0x40000000 bytes and Write's loop
  // sends the rest: 5 GiB takes five calls.
  const DWORD chunk = Size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(Size);
  DWORD done = 0;
  if (!WriteFile(HandleOf(File), Data, chunk, &done, nullptr)) return LastErrorOr31();
  Written = done;
  return 0;
}

}  // namespace rtl
