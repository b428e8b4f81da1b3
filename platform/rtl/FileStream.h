// A file written in one stream, after the runtime class library's file
// stream: created empty, then opened for writing while other programs may
// read it but none may write it.
//
// Failures are results, not exceptions: a Win32 error code (the system's,
// or ERROR_GEN_FAILURE when it gives none). Names are narrow UTF-8 strings
// taken relative to the current directory.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtl {

class TFileStream {
 public:
  TFileStream() = default;
  ~TFileStream() { Close(); }
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Creates the file Name, replacing and emptying a file of that name, and
  // closes it again. Leaves the stream as it was.
  static DWORD CreateEmpty(const std::string& Name);
  // Closes what the stream had open, then opens the existing file Name for
  // writing at its start, shared for reading only.
  DWORD OpenForWriting(const std::string& Name);
  // Writes all Size bytes, as many system writes as that takes. 0, or the
  // error of the write that failed; a write that stops short without an
  // error gives ERROR_DISK_FULL, which is what running out of room means.
  // ERROR_INVALID_HANDLE when nothing is open.
  DWORD Write(const void* Data, size_t Size);
  // Closes the file if one is open; any number of times.
  void Close() noexcept;
  bool IsOpen() const noexcept { return File_ != NoFile; }

  // For tests: from the Count-th system write on (counted process-wide from
  // this call), every write of every stream fails without writing anything,
  // with Error, or, for Error 0, stops short with no error. A negative
  // Count disarms it.
  static void FailWritesFrom(long Count, DWORD Error) noexcept;

 private:
  // The open file as the system names it: a handle on Windows, a file
  // descriptor elsewhere; NoFile (INVALID_HANDLE_VALUE, or -1) when none.
  using TSystemFile = std::intptr_t;
  static constexpr TSystemFile NoFile = -1;

  // What each system's half provides (FileStreamWin32.cpp,
  // FileStreamPosix.cpp). Errors are Win32 codes, 0 for success.
  // Opens Name for writing: with Create, creating it or emptying the file
  // of that name, kept from other programs while it is open; without,
  // an existing file only, at its start, that others may read. NoFile and
  // Error on failure.
  static TSystemFile SystemOpen(const std::string& Name, bool Create, DWORD& Error);
  static void SystemClose(TSystemFile File) noexcept;
  // One system write of at most Size bytes: 0 and the count written, or
  // the error.
  static DWORD SystemWrite(TSystemFile File, const void* Data, size_t Size, size_t& Written);

  TSystemFile File_ = NoFile;
};

}  // namespace rtl
