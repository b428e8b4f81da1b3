// The writer of a run: takes the filled DMA buffers from its queue, in the
// order they were queued, turns each into file content and appends it to
// the run's log file.
#pragma once

#include "LogFiles.h"
#include "Messages.h"
#include "rtl/Thread.h"
#include "win32.h"

#include <cstdint>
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
  // The end signal; then waits until the thread has written every buffer
  // still queued, frees what it left, and closes the file.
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

 protected:
  void Execute() override;
};

}  // namespace logger
