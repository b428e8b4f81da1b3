// Buffered acquisitions: their settings, their start and their end.
#include "veyra/ADCThreads.h"

#include "veyra/ADCInternal.h"
#include "veyra/CoreExports.h"
#include "platform/rtl/FloatControl.h"
#include "veyra.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <utility>

namespace veyra {

namespace {

// The chunk size of a stream that has nothing better to go by.
constexpr DWORD kFallbackChunkSize = 2048;

// Rounds to the nearest integer, halves to the even neighbour, whatever the
// caller's rounding mode.
double RoundHalfEven(double q) {
  const rtl::RoundToNearestScope nearest;
  return nearest.Pin(std::nearbyint(nearest.Pin(q)));
}

// The bytes of sample words per chunk for the stored chunking. The
// divisions are made in double on the unsigned register values; a register
// that cannot be read refuses the start with the read's error.
TResultCode ComputeChunkSize(uint64_t iBoard, DWORD iSequencer, DWORD ChunkingType, DWORD Chunk, DWORD& ChunkSize) {
  if (ChunkingType == 1) {
    ChunkSize = Chunk;
    return ERROR_SUCCESS;
  }
  const double BaseClock = DeviceData[iBoard].BaseClock;
  DWORD divisor = 0;
  if (TResultCode code = CheckedIn32(iBoard, SequencerRegister(regRateDivisor, iSequencer), divisor)) return code;
  if (ChunkingType == 2) {
    ChunkSize = divisor == 0 ? kFallbackChunkSize : DWORD(RoundHalfEven(BaseClock / divisor / Chunk));
    return ERROR_SUCCESS;
  }
  DWORD c = 0;  // the granule: chunks are whole multiples of it
  if (TResultCode code = CheckedIn32(iBoard, SequencerRegister(regTransferSize, iSequencer), c)) return code;
  if (c == 0) {
    ChunkSize = kFallbackChunkSize;
  } else if (divisor == 0) {
    ChunkSize = c;  // a stopped clock gives no rate to size by
  } else {
    // A tenth of a second of samples, in whole granules, at least one.
    const DWORD R = DWORD(RoundHalfEven(BaseClock / divisor / 10 / c));
    ChunkSize = R * c;
    if (ChunkSize < c) ChunkSize = c;
  }
  return ERROR_SUCCESS;
}

// A start's claim on the board's interrupt thread: made (and the thread
// created if the board has none) before the start looks at its sequencer,
// given up when the start does not store its acquire thread, and by
// ADC_AcquireEnd once the acquire thread has ended. The last claim on the
// board releases the thread.
TResultCode ClaimInterruptThread(uint64_t iBoard, DWORD iSequencer) {
  TResultCode Status = ERROR_INTERNAL_ERROR;
  RunOnBoard(iBoard, [&] {
    TDeviceData& board = DeviceData[iBoard];
    if (board.BoardIRQThread == nullptr) {
      auto irq = std::make_unique<TBoardIRQThread>(iBoard);
      irq->Start();
      board.BoardIRQThread = irq.release();
    }
    ++board.BoardIRQClaims[iSequencer];
    board.BoardIRQProcess |= uint8_t(1u << iSequencer);
    Status = ERROR_SUCCESS;
  });
  return Status;
}

void ReleaseInterruptThread(uint64_t iBoard, DWORD iSequencer) {
  std::unique_ptr<TBoardIRQThread> released;
  auto release = [&] {
    TDeviceData& board = DeviceData[iBoard];
    if (board.BoardIRQClaims[iSequencer] > 0 && --board.BoardIRQClaims[iSequencer] == 0)
      board.BoardIRQProcess &= uint8_t(~(1u << iSequencer));
    if (board.BoardIRQProcess == 0) released.reset(std::exchange(board.BoardIRQThread, nullptr));
  };
  RunOnBoard(iBoard, release);
  // Ended outside the lock: the acquire threads that waited on it are gone,
  // and nothing else needs the board mutex to wait for its end.
  released.reset();
}

// Makes the threads and pools of a start and stores the acquire thread, under
// the sequencer mutex: ERROR_BUSY when the sequencer acquires already.
TResultCode StartAcquisition(uint64_t iBoard, DWORD iSequencer, DWORD ChunkSize, DWORD SampleCt) {
  TResultCode Status = ERROR_INTERNAL_ERROR;
  RunOnSequencer(iBoard, iSequencer, [&] {
    TSequencerAcq& acq = DeviceData[iBoard].SequencerAcq[iSequencer];
    if (acq.AcquireThread != nullptr) {
      Status = ERROR_BUSY;
      return;
    }
    std::unique_ptr<TPoolCallbackThread> callbackThread;
    if (IsCallbackType(acq.CallbackType) && acq.pCallback != nullptr)
      callbackThread = std::make_unique<TPoolCallbackThread>(iBoard, iSequencer, acq.CallbackType, acq.pCallback);
    const TAcquireParams params{iBoard,   iSequencer, ChunkSize, SampleCt == 0 ? amStream : amBlock,
                                SampleCt, acq.RunCount + 1};
    auto acquireThread = std::make_unique<TPoolAcquireThread>(params, std::move(callbackThread));
    acq.RunCount = params.Run;
    acq.AcquireThread = acquireThread.release();
    acq.AcquireThread->Start();
    Status = ERROR_SUCCESS;
  });
  return Status;
}

}  // namespace

TResultCode ADC_Acquire_Inner(uint64_t iBoard, DWORD iSequencer, DWORD SampleCt) {
  if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
  // Read outside any lock: a concurrent ADC_ConfigureAcquire may or may not
  // be seen, as with any start that races it.
  TSequencerAcq& acq = DeviceData[iBoard].SequencerAcq[iSequencer];
  const DWORD ChunkingType = std::atomic_ref<DWORD>(acq.ChunkingType).load(std::memory_order_relaxed);
  const DWORD Chunk = std::atomic_ref<DWORD>(acq.Chunk).load(std::memory_order_relaxed);
  DWORD ChunkSize = 0;
  if (TResultCode code = ComputeChunkSize(iBoard, iSequencer, ChunkingType, Chunk, ChunkSize)) return code;

  if (TResultCode code = ClaimInterruptThread(iBoard, iSequencer)) return code;
  TResultCode Status = ERROR_INTERNAL_ERROR;
  try {
    Status = StartAcquisition(iBoard, iSequencer, ChunkSize, SampleCt);
  } catch (...) {
    // A thread or pool that could not be made: nothing was stored.
  }
  if (Status != ERROR_SUCCESS) ReleaseInterruptThread(iBoard, iSequencer);
  return Status;
}

TResultCode AcquireEnd(uint64_t iBoard, DWORD iSequencer) {
  TResultCode Status = ERROR_INTERNAL_ERROR;
  TPoolAcquireThread* taken = nullptr;
  RunOnSequencer(iBoard, iSequencer, [&] {
    taken = std::exchange(DeviceData[iBoard].SequencerAcq[iSequencer].AcquireThread, nullptr);
    Status = taken != nullptr ? ERROR_SUCCESS : ERROR_NOT_READY;
  });
  if (taken == nullptr) return Status;
  // From here the sequencer is idle for every other call.
  std::unique_ptr<TPoolAcquireThread> acquireThread(taken);
  acquireThread->Stop();
  RunOnBoard(iBoard, [&] {
    if (TBoardIRQThread* irq = DeviceData[iBoard].BoardIRQThread) irq->DoRelease();
  });
  // Waits for the thread, which stops the sequencer and hands over its
  // callback thread on its way out; only then may the interrupt thread go.
  acquireThread->WaitFor();
  ReleaseInterruptThread(iBoard, iSequencer);
  acquireThread.reset();  // the pools, with the data nobody fetched
  return ERROR_SUCCESS;
}

bool EngineThreadsRemain() { return rtl::TThread::Running() > 0; }

void EndAcquisitionAtDetach(uint64_t iBoard, unsigned iSequencer) {
  if (!EngineThreadsRemain()) {
    // Every thread has finished with its object: the end waits for none.
    AcquireEnd(iBoard, iSequencer);
    return;
  }
  RunOnSequencer(iBoard, iSequencer, [&] {
    if (TPoolAcquireThread* acquireThread = DeviceData[iBoard].SequencerAcq[iSequencer].AcquireThread)
      acquireThread->Stop();
  });
}

}  // namespace veyra

using namespace veyra;

extern "C" {

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_ConfigureAcquire(uint64_t iBoard, uint32_t iSequencer, uint32_t ChunkingType,
                                                         uint32_t Chunk) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    if (ChunkingType > 2) return ERROR_INVALID_FLAGS;
    if (ChunkingType != 0 && (Chunk == 0 || Chunk > DeviceData[iBoard].BaseClock)) return ERROR_INVALID_DATA;
    return RunOnIdleSequencer(iBoard, iSequencer, [&]() -> TResultCode {
      // Stored as the lock-free reads of a start expect them.
      TSequencerAcq& acq = DeviceData[iBoard].SequencerAcq[iSequencer];
      std::atomic_ref<DWORD>(acq.ChunkingType).store(ChunkingType, std::memory_order_relaxed);
      std::atomic_ref<DWORD>(acq.Chunk).store(Chunk, std::memory_order_relaxed);
      return ERROR_SUCCESS;
    });
  });
}

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_SetCallback(uint64_t iBoard, uint32_t iSequencer, uint32_t CallbackType,
                                                    void* pCallback) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    if (CallbackType == NoCallback)
      pCallback = nullptr;
    else if (!IsCallbackType(CallbackType))
      return ERROR_INVALID_HOOK_FILTER;
    if (pCallback == nullptr) CallbackType = NoCallback;
    return RunOnIdleSequencer(iBoard, iSequencer, [&]() -> TResultCode {
      TSequencerAcq& acq = DeviceData[iBoard].SequencerAcq[iSequencer];
      acq.CallbackType = CallbackType;
      acq.pCallback = pCallback;
      return ERROR_SUCCESS;
    });
  });
}

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_AcquireBlock(uint64_t iBoard, uint32_t iSequencer, uint32_t SampleCt) {
  return ResultOf([&]() -> TResultCode {
    if (SampleCt == 0) return ERROR_INSUFFICIENT_BUFFER;  // before any other check
    return ADC_Acquire_Inner(iBoard, iSequencer, SampleCt);
  });
}

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_AcquireStream(uint64_t iBoard, uint32_t iSequencer) {
  return ResultOf([&] { return ADC_Acquire_Inner(iBoard, iSequencer, 0); });
}

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_AcquireEnd(uint64_t iBoard, uint32_t iSequencer) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    return AcquireEnd(iBoard, iSequencer);
  });
}

}  // extern "C"
