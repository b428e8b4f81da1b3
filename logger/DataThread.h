// The reader of a run: keeps four DMA reads queued with the board's driver,
// completes them oldest first on a time-critical thread and hands every
// filled buffer to the run's writer.
#pragma once

#include "logger/LogFiles.h"
#include "logger/Messages.h"
#include "platform/rtl/Thread.h"
#include "platform/win32.h"

#include <cstdint>
#include <string>

namespace logger {

struct TDmaRequest;

// What a run reads and writes, copied into its threads when they are
// created: nothing reads the form's values during the run.
struct TRunSettings {
  uint64_t DeviceIndex = 0;
  uint32_t DMADataSize = 0;
  TLogFormat LogFormat = TLogFormat::AllChannelsCsv;
};

class TDataThread : public rtl::TThread {
 public:
  // Created suspended, with its done event not set.
  explicit TDataThread(const TRunSettings& Run);
  // Terminates the thread and waits for it to end, then closes its events.
  ~TDataThread() override;

  // Set by the form before Start.
  TMessageTarget* Wnd = nullptr;
  std::string Suffix;

  // Asks the reader to end. Wakes it also while it waits for a read that the
  // driver neither completes nor cancels.
  void Terminate() noexcept;
  // Whether the reader's work is over, tested without waiting.
  bool IsDone() const;
  // Waits, at most Milliseconds, until the reader has queued its first four
  // reads (or has ended); true when it got there.
  bool WaitUntilReading(DWORD Milliseconds) const;

 protected:
  void Execute() override;

 private:
  // Waits for the oldest read (or Terminate: 995) and gives its result.
  DWORD AwaitOldest(HANDLE hDevice, TDmaRequest& Request, DWORD& Bytes);
  // The work is over: sets the reading and the done events.
  void SignalEnd();

  const TRunSettings Run_;
  // Manual-reset: the work is over; Terminate was asked; the first reads
  // are queued (or the reader ended before).
  const HANDLE hDoneEvent_;
  const HANDLE hTerminateEvent_;
  const HANDLE hReadingEvent_;
};

}  // namespace logger
