// The writer of a run: takes the filled DMA buffers from its queue, in the
// order they were queued, turns each into file content and appends it to
// the run's log file.
#pragma once

#include "LogFiles.h"
#include "Messages.h"
#include "devices/Locks.h"
#include "rtl/FileStream.h"
#include "rtl/Thread.h"
#include "win32.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace logger {

// A filled DMA buffer: LocalAlloc'ed, and Bytes of it were transferred.
// Whoever holds it frees it with LocalFree (or, the writer, keeps it as a
// spare: see TakeSpare).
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
  // Queues a buffer; the writer owns it from now on. Every buffer of a
  // writer has the same size: TakeSpare gives them back.
  void Enqueue(TDmaBuffer Buffer);
  // A buffer the writer is done with (written, or dropped after a failed
  // write), for the reader to fill again instead of a new one; nil when
  // there is none. Its content is the old one. Whoever takes it owns it.
  void* TakeSpare();
  // The first failed or short write's error (112 when the system gives
  // none), 0 while every write succeeded. The writer reports it once, and
  // goes on taking buffers so that the queue drains.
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
  // Takes the oldest queued buffer into Buffer, waiting for one; false for
  // the end signal, which leaves nothing to take.
  bool Dequeue(TDmaBuffer& Buffer);
  // Keeps a buffer the writer is done with as a spare, or frees it when
  // enough wait already.
  void Recycle(void* Data);
  void PostDepth(size_t Depth);
  void ReportWriteError(DWORD Error);

  const TLogFormat Format_;
  TMessageTarget* const Wnd_;
  TLocalTime (*Clock_)();
  // Guards Queue_, Spares_ and Ended_. A process-local lock and condition
  // rather than kernel objects: the reader and the writer meet here once per
  // buffer, and an uncontended lock, or a wake-up only for a writer that
  // waits, costs no system call. On Windows they are the system's slim
  // ones, which hold no kernel object either (see Locks.h).
  winsim::Mutex QueueLock_;
  // Signalled for a writer waiting for a buffer or the end signal.
  winsim::ConditionVariable QueueChanged_;
  std::deque<TDmaBuffer> Queue_;
  // The end signal: the writer ends once it has taken every queued buffer.
  bool Ended_ = false;
  std::vector<void*> Spares_;
  rtl::TFileStream LogStream_;
  std::atomic<DWORD> WriteError_{0};
  bool Finished_ = false;
};

}  // namespace logger
