// The writer of a run: takes the filled DMA buffers from its queue, in the
// order they were queued, turns each into file content and appends it to
// the run's log file.
#pragma once

#include "logger/LogFiles.h"
#include "logger/Messages.h"
#include "platform/rtl/FileStream.h"
#include "platform/rtl/Thread.h"
#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

namespace logger {

// A filled DMA buffer: LocalAlloc'ed, and Bytes of it were transferred.
// Whoever holds it frees it with LocalFree.
struct TDmaBuffer {
  void* Data = nullptr;
  uint32_t Bytes = 0;
};

class TLogThread : public rtl::TThread {
 public:
  // Created suspended, with an empty queue. The format is the run's, copied
  // now. Wnd receives WM_QUEUEDEPTH after every change of the queue.
  TLogThread(TLogFormat Format, TMessageTarget* Wnd);
  // Finish, then frees what the writer left and closes the file.
  ~TLogThread() override;

  // On the reader thread, before Start: creates the file named after the
  // local time now and Suffix in the current directory (emptying one of the
  // same name), opens it shared for reading only, and writes the CSV
  // header. 0, or the system's error (31 when it gives none).
  DWORD OpenLog(const std::string& Suffix);
  // Queues a buffer; the writer owns it from now on.
  void Enqueue(TDmaBuffer Buffer);
  // The first failed or short write's error (112 when the system gives
  // none), 0 while every write succeeded. The writer reports it once, and
  // goes on taking and freeing buffers so that the queue drains.
  DWORD WriteError() const;
  // The end signal, once; then waits until the writer has taken every
  // buffer queued before it, and returns WriteError: an error met while the
  // last buffers were written counts too.
  DWORD Finish();

  // For tests: the clock OpenLog names the file after (the local time now
  // unless set).
  void SetClock(TLocalTime (*Clock)()) { Clock_ = Clock; }

 protected:
  void Execute() override;

 private:
  // Takes the oldest queued buffer into Buffer; false for the end signal
  // (or a failed wait), which leaves nothing to take.
  bool Dequeue(TDmaBuffer& Buffer);
  void PostDepth(size_t Depth);
  void ReportWriteError(DWORD Error);

  const TLogFormat Format_;
  TMessageTarget* const Wnd_;
  TLocalTime (*Clock_)();
  // Guards Queue_.
  HANDLE hQueueMutex = nullptr;
  // One count per queued buffer, plus one for the end signal.
  HANDLE hQueueSemaphore = nullptr;
  std::deque<TDmaBuffer> Queue_;
  rtl::TFileStream LogStream_;
  std::atomic<DWORD> WriteError_{0};
  bool Finished_ = false;
};

}  // namespace logger
