// The acquisition threads: the board's interrupt thread, and per acquiring
// sequencer its acquire, fill and callback threads.
#include "veyra/ADCThreads.h"

#include "veyra/ADCInternal.h"
#include "platform/rtl/FaultCatch.h"
#include "platform/rtl/KernelObjects.h"
#include "veyra.h"

#include <algorithm>
#include <new>
#include <utility>

namespace veyra {

namespace {

using rtl::NewEvent;
using rtl::ThrowLastError;

void SetOwnPriority(int priority) { SetThreadPriority(GetCurrentThread(), priority); }

// A chunk in the hands of one thread, freed if it is still held when the
// scope ends (by an exception: a chunk handed on is released first).
class TChunkHold {
 public:
  explicit TChunkHold(TPAcqChunkHeader pChunk) : pChunk_(pChunk) {}
  ~TChunkHold() {
    if (pChunk_ != nullptr) FreeChunk(pChunk_);
  }
  TChunkHold(const TChunkHold&) = delete;
  TChunkHold& operator=(const TChunkHold&) = delete;
  TPAcqChunkHeader Get() const { return pChunk_; }
  TPAcqChunkHeader Release() { return std::exchange(pChunk_, nullptr); }

 private:
  TPAcqChunkHeader pChunk_;
};

}  // namespace

void RecycleChunk(const TAcquisitionRef& Acquisition, TPAcqChunkHeader pChunk) {
  bool recycled = false;
  RunOnSequencer(Acquisition.iBoard, Acquisition.iSequencer, [&] {
    const TSequencerAcq& acq = DeviceData[Acquisition.iBoard].SequencerAcq[Acquisition.iSequencer];
    if (acq.AcquireThread == nullptr || acq.RunCount != Acquisition.Run) return;
    acq.AcquireThread->RecycleChunk(pChunk);
    recycled = true;
  });
  if (!recycled) FreeChunk(pChunk);
}

// ---- interrupt thread --------------------------------------------------------

TBoardIRQThread::TBoardIRQThread(uint64_t iBoard) : iBoard(iBoard), hWaitEvent(NewEvent(true, false)) {}

TBoardIRQThread::~TBoardIRQThread() {
  Terminate();
  if (Started()) {
    // An abort ends only the wait pending at that moment; the thread may be
    // on its way into its next wait, and the board may never interrupt
    // again. So abort until the thread has ended: it checks the terminate
    // flag before every new wait, so one abort after that check suffices.
    constexpr DWORD kAbortRepeatMs = 10;
    do {
      PIO_AbortIRQWait(iBoard, 0);
    } while (!Finished() && WaitForSingleObject(Handle(), kAbortRepeatMs) == WAIT_TIMEOUT);
  }
  CloseAndInvalidate(hWaitEvent);
}

void TBoardIRQThread::Execute() {
  SetOwnPriority(PriorityTimeCritical);
  DWORD code = 0;
  while (code == 0) {
    if (Terminated()) {
      code = ERROR_OPERATION_ABORTED;
      break;
    }
    DWORD r = PIO_WaitForIRQ(iBoard, 0);
    if (r == ERROR_OPERATION_ABORTED) r = 0;  // an abort wakes the waiters too
    if (r != 0) {
      code = r;
      Terminate();
      break;
    }
    DoRelease();
  }
  // Every later DoWait returns at once, with this code.
  EndCode.store(code);
  SetReturnValue(code);
  SetEvent(hWaitEvent);
  SetOwnPriority(PriorityNormal);
}

DWORD TBoardIRQThread::DoWait(HANDLE hStopEvent) {
  if (const DWORD code = EndCode.load()) return code;
  const HANDLE handles[2] = {hWaitEvent, hStopEvent};
  const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (wait == WAIT_OBJECT_0) return EndCode.load();
  if (wait == WAIT_OBJECT_0 + 1) return 0;  // stopped: the caller sees its terminate flag
  const DWORD error = GetLastError();
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

void TBoardIRQThread::DoRelease() {
  SetEvent(hWaitEvent);
  ResetEvent(hWaitEvent);
}

// ---- fill thread ---------------------------------------------------------------

TPoolFillThread::TPoolFillThread(TPoolAcquireThread& AcquireThread)
    : AcquireThread(AcquireThread), hFillEvent(NewEvent(false, true)) {}

TPoolFillThread::~TPoolFillThread() {
  Terminate();
  SetEvent(hFillEvent);
  if (Started()) WaitFor();
  CloseAndInvalidate(hFillEvent);
}

void TPoolFillThread::Execute() {
  SetOwnPriority(PriorityNormal);
  while (!Terminated()) {
    // A chunk that cannot be had ends this thread; the acquire thread then
    // allocates its own whenever the pool is dry.
    TChunkHold chunk(NewChunk(AcquireThread.Params.ChunkSize));
    SetOwnPriority(PriorityHighest);
    AcquireThread.EmptyChunkPool->PushLast(chunk.Get());
    chunk.Release();
    SetOwnPriority(PriorityNormal);
    WaitForSingleObject(hFillEvent, INFINITE);
  }
}

// ---- callback thread -------------------------------------------------------------

TPoolCallbackThread::TPoolCallbackThread(uint64_t iBoard, DWORD iSequencer, DWORD CallbackType, void* pCallback)
    : iBoard(iBoard), iSequencer(iSequencer), CallbackType(CallbackType) {
  DataChunkPool.hPoolSem = CreateSemaphoreW(nullptr, 0, 0xFFFFFF, nullptr);
  if (DataChunkPool.hPoolSem == nullptr) {
    DataChunkPool.hPoolSem = INVALID_HANDLE_VALUE;
    ThrowLastError("CreateSemaphoreW");
  }
  switch (CallbackType) {
    case CallbackRaw:
      pCallbackRaw = reinterpret_cast<TPCallbackProcSRaw>(pCallback);
      break;
    case CallbackCounts:
      pCallbackCounts = reinterpret_cast<TPCallbackProcSCounts>(pCallback);
      break;
    case CallbackV:
      pCallbackV = reinterpret_cast<TPCallbackProcSV>(pCallback);
      break;
  }
}

void TPoolCallbackThread::Execute() {
  // Ends only on the stop request, which comes after every chunk pushed
  // before it: the queue is delivered in full.
  while (TPAcqChunkHeader pChunk = DataChunkPool.PopFirst()) {
    // Nothing may end the loop before the stop request: the acquire thread
    // hands this thread over to itself by that request.
    try {
      TChunkHold chunk(pChunk);
      DeliverChunk(pChunk);
      RecyclePool->PushLast(chunk.Get());
      chunk.Release();
    } catch (...) {
      // The chunk is gone (freed by its hold); the next one is delivered.
    }
  }
  Terminate();
}

void TPoolCallbackThread::DeliverChunk(TPAcqChunkHeader pChunk) {
  const DWORD DataCt = pChunk->DataUsed / 4;
  if (DataCt == 0) return;
  TRawSample* const words = ChunkData(pChunk);
  bool& bInCallback = DeviceData[iBoard].SequencerAcq[iSequencer].bInCallback;
  // The client's failure, an exception or a processor fault, is the
  // client's; the deliveries go on. A fault abandons the frames between the
  // client's code and here, which hold nothing of ours.
  auto call = [&](auto&& procedure) {
    bInCallback = true;
    try {
      rtl::CallCatchingFaults([](void* p) { (*static_cast<decltype(&procedure)>(p))(); }, &procedure);
    } catch (...) {
    }
    bInCallback = false;
  };
  switch (CallbackType) {
    case CallbackRaw:
      call([&] { pCallbackRaw(iBoard, iSequencer, DataCt, words); });
      break;
    case CallbackCounts:
      HighWords.resize(DataCt);
      LowWords.resize(DataCt);
      Zeros.assign(DataCt, 0);
      SplitSamples(words, DataCt, LowWords.data(), nullptr, HighWords.data(), nullptr);
      call([&] { pCallbackCounts(iBoard, iSequencer, DataCt, HighWords.data(), LowWords.data(), Zeros.data()); });
      break;
    case CallbackV:
      Volts.resize(DataCt);
      LowWords.resize(DataCt);
      Zeros.assign(DataCt, 0);
      SplitSamples(words, DataCt, LowWords.data(), nullptr, nullptr, Volts.data());
      call([&] { pCallbackV(iBoard, iSequencer, DataCt, Volts.data(), LowWords.data(), Zeros.data()); });
      break;
  }
}

// ---- acquire thread -----------------------------------------------------------------

TPoolAcquireThread::TPoolAcquireThread(const TAcquireParams& params,
                                       std::unique_ptr<TPoolCallbackThread> callbackThread)
    : Params(params),
      EmptyChunkPool(std::make_shared<TChunkPool>()),
      FinalPool(callbackThread ? nullptr : std::make_unique<TChunkPool>()),
      CallbackThread(callbackThread.get()),
      hStopEvent(NewEvent(true, false)),
      BlockSampleCt(params.BlockSampleCt) {
  callbackThread.release();
}

TPoolAcquireThread::~TPoolAcquireThread() {
  Stop();
  if (Started()) WaitFor();
  // Only a run that never started leaves these: the thread hands its
  // callback thread over and frees its fill thread on its way out.
  delete CallbackThread;
  FillThread.reset();
  CloseAndInvalidate(hStopEvent);
}

void TPoolAcquireThread::Stop() {
  Terminate();
  SetEvent(hStopEvent);
}

void TPoolAcquireThread::Execute() {
  DWORD code = 0;
  try {
    code = StartSequencer();
    if (code == 0) code = Transfer();
  } catch (...) {
    code = ERROR_INTERNAL_ERROR;
  }
  FinishRun(code);
}

TResultCode TPoolAcquireThread::ChangeEnableBit(bool set) {
  // Both sequencers' threads change this register by read-modify-write: the
  // board mutex keeps one from writing back a value that lacks the other's
  // bit.
  TResultCode result = ERROR_INTERNAL_ERROR;
  RunOnBoard(Params.iBoard, [&] {
    DWORD enable = PIO_In8(Params.iBoard, regSequencerEnable);
    if ((result = GetLastError()) != 0) return;  // a failed read is no register value
    const DWORD bit = 1u << Params.iSequencer;
    enable = set ? (enable | bit) : (enable & ~bit);
    result = PIO_Out8(Params.iBoard, regSequencerEnable, enable);
  });
  return result;
}

DWORD TPoolAcquireThread::StartSequencer() {
  const uint16_t control = SequencerRegister(regSequencerControl, Params.iSequencer);
  DWORD word = 0;
  if (const TResultCode code = CheckedIn16(Params.iBoard, control, word)) return code;
  RunWord = uint16_t(word | kClocked);
  RunWordRead = true;

  FillThread = std::make_unique<TPoolFillThread>(*this);
  FillThread->Start();
  if (CallbackThread != nullptr) {
    CallbackThread->SetRecycling(EmptyChunkPool);
    CallbackThread->Start();
  }
  SetOwnPriority(PriorityTimeCritical);
  if (const TResultCode code = ChangeEnableBit(true)) return code;
  EnableBitSet = true;
  PIO_Out16(Params.iBoard, control, RunWord | kRunBit);
  return 0;
}

DWORD TPoolAcquireThread::WaitForInterrupt() {
  TBoardIRQThread* irq = nullptr;
  RunOnBoard(Params.iBoard, [&] { irq = DeviceData[Params.iBoard].BoardIRQThread; });
  // The interrupt thread outlives this wait: the board keeps it while this
  // run's claim on it stands, which ADC_AcquireEnd gives up only after this
  // thread has ended.
  return irq == nullptr ? ERROR_HANDLE_EOF : irq->DoWait(hStopEvent);
}

DWORD TPoolAcquireThread::Transfer() {
  const bool block = Params.AcquireMode == amBlock;
  const uint16_t fifoCount = SequencerRegister(regFIFOCount, Params.iSequencer);
  DWORD code = 0;
  while (!Terminated()) {
    TPAcqChunkHeader pChunk = EmptyChunkPool->PopLast();
    if (pChunk == nullptr)
      pChunk = NewChunk(Params.ChunkSize);
    else if (pChunk->pPrev == nullptr)
      FillThread->Signal();  // this pop emptied the pool
    TChunkHold chunk(pChunk);

    DWORD Room = Params.ChunkSize / 4;
    if (block) Room = std::min(Room, BlockSampleCt);
    TRawSample* write = ChunkData(pChunk);
    DWORD Got = 0;
    bool idle = Room == 0;  // no room for a sample: nothing will ever come
    while (!idle && !Terminated()) {
      DWORD n = 0;
      if (CheckedIn32(Params.iBoard, fifoCount, n) != 0) n = 0;  // a failed read is no count
      if (n == 0) {
        if (const DWORD r = WaitForInterrupt()) {
          code = r;
          Terminate();
        }
        continue;
      }
      const DWORD take = std::min(n, Room);
      if (const TResultCode r = PIO_INS32(Params.iBoard, FIFORegister[Params.iSequencer], take, write)) {
        code = r;  // what a failed read left in the chunk is not data
        Terminate();
        break;
      }
      write += take;
      Got += take;
      Room -= take;
      if (block) {
        BlockSampleCt -= take;
        idle = BlockSampleCt == 0;
      }
      if (Room == 0) break;
    }
    HandOn(chunk.Release(), Got);
    if (idle) {
      // A complete block, or chunks without room: nothing more is handed
      // on, and the run bit stays set until the end.
      WaitForSingleObject(hStopEvent, INFINITE);
      break;
    }
  }
  return code;
}

void TPoolAcquireThread::HandOn(TPAcqChunkHeader pChunk, DWORD Got) {
  TChunkHold chunk(pChunk);
  if (Got == 0) {
    EmptyChunkPool->PushLast(pChunk);
  } else {
    pChunk->DataUsed = Got * 4;
    (FinalPool ? *FinalPool : CallbackThread->DataChunkPool).PushLast(pChunk);
  }
  chunk.Release();
}

void TPoolAcquireThread::FinishRun(DWORD code) {
  // Best effort: every step is tried, whatever failed before it.
  if (code == 0) code = ERROR_OPERATION_ABORTED;
  if (EnableBitSet) ChangeEnableBit(false);
  if (RunWordRead)
    PIO_Out16(Params.iBoard, SequencerRegister(regSequencerControl, Params.iSequencer), RunWord & ~kRunBit);

  TPoolCallbackThread* callbackThread = nullptr;
  auto takeCallbackThread = [&] { callbackThread = std::exchange(CallbackThread, nullptr); };
  // Without the lock it is taken all the same: left here, a started
  // callback thread would never get its stop request.
  if (!RunOnSequencer(Params.iBoard, Params.iSequencer, takeCallbackThread)) takeCallbackThread();
  if (callbackThread != nullptr) {
    if (callbackThread->Started()) {
      // It ends after the chunks queued before the stop request, and frees
      // itself; from here on it is not ours to touch.
      callbackThread->SetFreeOnTerminate(true);
      callbackThread->DataChunkPool.PushKill();
    } else {
      delete callbackThread;
    }
  }
  SetOwnPriority(PriorityNormal);
  FillThread.reset();
  SetReturnValue(code);
}

}  // namespace veyra
