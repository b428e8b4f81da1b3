// The threads that carry a buffered acquisition:
//   - one interrupt thread per board (TBoardIRQThread): waits for the
//     board's interrupt and wakes every acquire thread of the board that
//     waits for samples;
//   - one acquire thread per acquiring sequencer (TPoolAcquireThread): starts
//     the sequencer, moves the samples from its FIFO into chunks, hands the
//     full chunks on, and stops the sequencer again;
//   - one fill thread per acquire thread (TPoolFillThread): allocates empty
//     chunks ahead of it, so the acquire thread rarely allocates;
//   - one callback thread per acquire thread with a client callback
//     (TPoolCallbackThread): turns each full chunk into the callback's form
//     and calls the client.
//
// Ownership: ADC_Acquire_Inner creates the interrupt thread (first start on
// the board), the callback thread and the acquire thread; the acquire thread
// owns its pools and its fill thread; ADC_AcquireEnd frees the acquire
// thread, and the last end on a board the interrupt thread. The callback
// thread frees itself once it has delivered what was queued to it.
#pragma once

#include "veyra/ADCExports.h"
#include "platform/rtl/Thread.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace veyra {

// Windows thread priorities the engine uses.
constexpr int PriorityTimeCritical = THREAD_PRIORITY_TIME_CRITICAL;  // 15
constexpr int PriorityHighest = THREAD_PRIORITY_HIGHEST;             // 2
constexpr int PriorityNormal = THREAD_PRIORITY_NORMAL;               // 0

// The callback type codes of ADC_SetCallback.
constexpr DWORD CallbackRaw = VEYRA_CALLBACK_RAW;
constexpr DWORD CallbackCounts = VEYRA_CALLBACK_COUNTS;
constexpr DWORD CallbackV = VEYRA_CALLBACK_VOLTS;
constexpr DWORD NoCallback = VEYRA_CALLBACK_NONE;
constexpr bool IsCallbackType(DWORD type) { return type == CallbackRaw || type == CallbackCounts || type == CallbackV; }

enum TAcquireMode : uint8_t { amBlock = 0, amStream = 1 };

// One acquisition of one sequencer, as those who hold its chunks know it:
// the start number (TSequencerAcq::RunCount) tells it apart from a later
// acquisition of the same sequencer, whose acquire thread may even live at
// the same address.
struct TAcquisitionRef {
  uint64_t iBoard;
  DWORD iSequencer;
  DWORD Run;
};

// Gives a chunk that a data call drained back to the acquisition it came
// from, to be filled again, while that acquisition still runs; otherwise (it
// has ended, or another has started since) the chunk is freed. Decided under
// the sequencer mutex, which is what ADC_AcquireEnd takes the acquire thread
// out under, so a chunk never reaches an acquire thread that is being
// released.
void RecycleChunk(const TAcquisitionRef& Acquisition, TPAcqChunkHeader pChunk);

// The base of the engine's threads: created suspended, started explicitly.
class TBasalThread : public rtl::TThread {};

class TBoardIRQThread final : public TBasalThread {
 public:
  // Throws std::system_error when the wait event or the thread cannot be made.
  explicit TBoardIRQThread(uint64_t iBoard);
  // Ends the thread and closes the wait event. Safe only when no acquire
  // thread can still call DoWait.
  ~TBoardIRQThread() override;

  // Called on an acquire thread: waits for the next interrupt, or until
  // hStopEvent (the caller's own, manual-reset) is set. 0 after an interrupt
  // or the stop; otherwise the code with which the interrupt thread ended,
  // or the error of the failed wait.
  DWORD DoWait(HANDLE hStopEvent);
  // Wakes every thread that waits in DoWait at this moment.
  void DoRelease();

 protected:
  void Execute() override;

 private:
  const uint64_t iBoard;
  HANDLE hWaitEvent;                // manual reset; pulsed per interrupt, left set at the end
  std::atomic<DWORD> EndCode{0};    // 0 while the thread runs
};

class TPoolAcquireThread;

class TPoolFillThread final : public TBasalThread {
 public:
  // Throws std::system_error when the event or the thread cannot be made.
  explicit TPoolFillThread(TPoolAcquireThread& AcquireThread);
  // Asks the thread to end, wakes it and waits for it.
  ~TPoolFillThread() override;
  // Asks for one more empty chunk.
  void Signal() { SetEvent(hFillEvent); }

 protected:
  void Execute() override;

 private:
  TPoolAcquireThread& AcquireThread;
  // Auto-reset, created signalled (before the thread starts, so that the
  // acquire thread never signals a handle that is not there yet): the pool
  // gets two chunks at the start, then one more per signal.
  HANDLE hFillEvent;
};

class TPoolCallbackThread final : public TBasalThread {
 public:
  // The pool's semaphore is made here, before the thread can be started:
  // the acquire thread may push chunks, and its stop request, before this
  // thread has run at all. Throws std::system_error on failure.
  TPoolCallbackThread(uint64_t iBoard, DWORD iSequencer, DWORD CallbackType, void* pCallback);
  ~TPoolCallbackThread() override = default;

  // Set by the acquire thread before it starts this thread: its empty pool,
  // where each delivered chunk goes back to be filled again. Shared, so a
  // chunk delivered after the acquisition has ended goes into that run's
  // pool, which is no longer filled from and is freed with its chunks when
  // this thread ends; never into another run's.
  void SetRecycling(std::shared_ptr<TChunkPool> pool) { RecyclePool = std::move(pool); }
  TChunkPool DataChunkPool;

 protected:
  void Execute() override;

 private:
  void DeliverChunk(TPAcqChunkHeader pChunk);

  const uint64_t iBoard;
  const DWORD iSequencer;
  const DWORD CallbackType;
  TPCallbackProcSRaw pCallbackRaw = nullptr;
  TPCallbackProcSCounts pCallbackCounts = nullptr;
  TPCallbackProcSV pCallbackV = nullptr;
  std::shared_ptr<TChunkPool> RecyclePool;
  // The arrays of the callback, kept from chunk to chunk.
  std::vector<uint16_t> HighWords, LowWords, Zeros;
  std::vector<double> Volts;
};

// The parameters a start hands to its acquire thread.
struct TAcquireParams {
  uint64_t iBoard;
  DWORD iSequencer;
  DWORD ChunkSize;        // bytes of sample words per chunk
  TAcquireMode AcquireMode;
  DWORD BlockSampleCt;    // block mode: the samples to take; 0 for a stream
  DWORD Run;              // the sequencer's start number
};

class TPoolAcquireThread final : public TBasalThread {
 public:
  // Owns CallbackThread until it starts it; without one, the full chunks go
  // to a final pool of its own for the data calls. Throws std::system_error
  // when an object cannot be made.
  TPoolAcquireThread(const TAcquireParams& params, std::unique_ptr<TPoolCallbackThread> CallbackThread);
  // Waits until the thread has ended, then frees the pools with their chunks
  // (and a callback thread it never started).
  ~TPoolAcquireThread() override;

  // Ends the run: at the next check of the terminate flag, or at once when
  // the thread waits for an interrupt, the end of its block or its first
  // chunk's room. Any thread may call it.
  void Stop();

  // Puts a drained chunk back at the tail of the empty pool.
  void RecycleChunk(TPAcqChunkHeader pChunk) { EmptyChunkPool->PushLast(pChunk); }
  // The pool the data calls read; nil when a callback thread takes the chunks.
  TChunkPool* FinalChunkPool() const { return FinalPool.get(); }

  const TAcquireParams Params;
  // Shared with the callback thread, which recycles into it without a lock.
  const std::shared_ptr<TChunkPool> EmptyChunkPool;

 protected:
  void Execute() override;

 private:
  DWORD StartSequencer();
  DWORD Transfer();
  DWORD WaitForInterrupt();
  void FinishRun(DWORD code);
  void HandOn(TPAcqChunkHeader pChunk, DWORD Got);
  TResultCode ChangeEnableBit(bool set);

  std::unique_ptr<TChunkPool> FinalPool;
  TPoolCallbackThread* CallbackThread;  // owned until started; then it frees itself
  std::unique_ptr<TPoolFillThread> FillThread;
  HANDLE hStopEvent;  // manual reset: set by Stop and left set
  DWORD BlockSampleCt;
  uint16_t RunWord = 0;       // SequencerControl with bit 5 set, for the whole run
  bool RunWordRead = false;   // the board has not been touched before this
  bool EnableBitSet = false;
};

}  // namespace veyra
