// The data calls of an acquisition without a callback: its samples wait in
// full chunks in the acquire thread's final pool, and these take them out,
// in acquisition order, without ever waiting for more.
#include "veyra/ADCThreads.h"

#include "veyra/ADCInternal.h"
#include "veyra/CallerMemory.h"
#include "platform/rtl/FaultGuard.h"
#include "veyra.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace veyra {

namespace {

// Where a data call puts the samples; any of them may be nil.
struct TDataArrays {
  uint32_t* pRaw;     // the words unchanged
  uint16_t* pLow;     // bits 0-15: the signed count
  uint16_t* pZero;    // 0
  uint16_t* pHigh;    // bits 16-31
  double* pVolts;
};

// The bytes of Count elements of T, or false when they cannot all be
// addressed (which no caller's array can then be).
template <typename T>
bool ArrayBytes(DWORD Count, size_t& bytes) {
  if (Count > SIZE_MAX / sizeof(T)) return false;
  bytes = size_t(Count) * sizeof(T);
  return true;
}

template <typename T>
bool ZeroArray(T* pArray, DWORD Count) {
  size_t bytes = 0;
  return pArray == nullptr || (ArrayBytes<T>(Count, bytes) && rtl::GuardedZero(pArray, bytes));
}

bool ClearArrays(const TDataArrays& a, DWORD DataCt) {
  return ZeroArray(a.pRaw, DataCt) && ZeroArray(a.pLow, DataCt) && ZeroArray(a.pZero, DataCt) &&
         ZeroArray(a.pHigh, DataCt) && ZeroArray(a.pVolts, DataCt);
}

template <typename T>
bool Store(T* pArray, size_t at, const T* values, size_t n) {
  return pArray == nullptr || rtl::GuardedWrite(pArray + at, values, n * sizeof(T));
}

// Copies n words into the arrays from element `at` on, split and converted
// a slice at a time in our own memory. False when the caller's memory
// faults.
bool CopySamples(const TDataArrays& a, size_t at, const TRawSample* words, size_t n) {
  if (!Store(a.pRaw, at, words, n)) return false;
  if (a.pZero != nullptr && !rtl::GuardedZero(a.pZero + at, n * sizeof(uint16_t))) return false;
  if (a.pLow == nullptr && a.pHigh == nullptr && a.pVolts == nullptr) return true;
  constexpr size_t kSlice = 512;
  uint16_t low[kSlice], high[kSlice];
  double volts[kSlice];
  for (size_t done = 0; done < n;) {
    const size_t m = std::min(kSlice, n - done);
    SplitSamples(words + done, m, a.pLow ? low : nullptr, nullptr, a.pHigh ? high : nullptr,
                 a.pVolts ? volts : nullptr);
    if (!Store(a.pLow, at + done, low, m) || !Store(a.pHigh, at + done, high, m) ||
        !Store(a.pVolts, at + done, volts, m))
      return false;
    done += m;
  }
  return true;
}

// The sequencer's final pool, under its mutex: ERROR_NOT_READY when it does
// not acquire, ERROR_INVALID_FILTER_PROC when a callback takes its samples.
TResultCode FinalPoolOf(const TSequencerAcq& acq, TChunkPool*& pool) {
  if (acq.AcquireThread == nullptr) return ERROR_NOT_READY;
  pool = acq.AcquireThread->FinalChunkPool();
  return pool != nullptr ? ERROR_SUCCESS : ERROR_INVALID_FILTER_PROC;
}

// Puts the rest of a partly read chunk back at the head of the final pool it
// came from, while that acquisition runs; otherwise the samples go with it.
void PutBack(const TAcquisitionRef& from, TPAcqChunkHeader pChunk) {
  bool back = false;
  RunOnSequencer(from.iBoard, from.iSequencer, [&] {
    const TSequencerAcq& acq = DeviceData[from.iBoard].SequencerAcq[from.iSequencer];
    TChunkPool* pool = nullptr;
    if (acq.RunCount != from.Run || FinalPoolOf(acq, pool) != ERROR_SUCCESS) return;
    pool->PushFirst(pChunk);
    back = true;
  });
  if (!back) FreeChunk(pChunk);
}

}  // namespace

TResultCode ADC_GetData_Inner(uint64_t iBoard, DWORD iSequencer, DWORD DataCt, uint32_t* pDataCt, uint32_t* pRaw,
                              uint16_t* pLow, uint16_t* pZero, uint16_t* pHigh, double* pVolts) {
  if (DataCt == 0) return ERROR_SUCCESS;
  const TDataArrays arrays{pRaw, pLow, pZero, pHigh, pVolts};
  if (const TResultCode fault = AnalogBuffers.Of(rtl::GuardedStore(pDataCt, uint32_t{0}) && ClearArrays(arrays, DataCt)))
    return fault;

  DWORD copied = 0;
  DWORD remaining = DataCt;
  TResultCode refusal = ERROR_SUCCESS;
  TAcquisitionRef from{iBoard, iSequencer, 0};
  bool first = true;
  while (remaining > 0) {
    TPAcqChunkHeader pChunk = nullptr;
    refusal = ERROR_INTERNAL_ERROR;
    RunOnSequencer(iBoard, iSequencer, [&] {
      const TSequencerAcq& acq = DeviceData[iBoard].SequencerAcq[iSequencer];
      TChunkPool* pool = nullptr;
      refusal = FinalPoolOf(acq, pool);
      // Another acquisition than the one of the first round: this one ended.
      if (refusal == ERROR_SUCCESS && !first && acq.RunCount != from.Run) refusal = ERROR_NOT_READY;
      if (refusal != ERROR_SUCCESS) return;
      from.Run = acq.RunCount;
      first = false;
      pChunk = pool->PopFirst();
    });
    if (pChunk == nullptr) break;

    // The chunk is this call's alone until it is put back or recycled.
    DWORD avail = pChunk->DataUsed / 4;
    const DWORD n = std::min(remaining, avail);
    if (const TResultCode fault = StoredResults.Of(CopySamples(arrays, copied, ChunkData(pChunk), n))) {
      RecycleChunk(from, pChunk);  // its samples are lost, not the chunk
      return fault;
    }
    remaining -= n;
    avail -= n;
    copied += n;
    if (avail != 0) {
      TRawSample* data = ChunkData(pChunk);
      std::memmove(data, data + n, size_t(avail) * sizeof(TRawSample));
      pChunk->DataUsed = avail * 4;
      PutBack(from, pChunk);
    } else {
      RecycleChunk(from, pChunk);
    }
  }
  const TResultCode result = refusal != ERROR_SUCCESS ? refusal : copied != 0 ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
  if (const TResultCode fault = StoredResults.Store<uint32_t>(pDataCt, copied)) return fault;
  return result;
}

}  // namespace veyra

using namespace veyra;

namespace {

// The frame of the three data exports.
TResultCode GetData(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt, uint32_t* pDataCt, uint32_t* pRaw,
                    uint16_t* pLow, uint16_t* pHigh, uint16_t* pZero, double* pVolts) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    return ADC_GetData_Inner(iBoard, iSequencer, DataCt, pDataCt, pRaw, pLow, pZero, pHigh, pVolts);
  });
}

}  // namespace

extern "C" {

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetDataV(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                                 uint32_t* pDataCt, double* pData, uint16_t* pStatus,
                                                 uint16_t* pTimestamp) {
  return GetData(iBoard, iSequencer, DataCt, pDataCt, nullptr, pStatus, nullptr, pTimestamp, pData);
}

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetDataCounts(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                                      uint32_t* pDataCt, uint16_t* pData, uint16_t* pStatus,
                                                      uint16_t* pTimestamp) {
  return GetData(iBoard, iSequencer, DataCt, pDataCt, nullptr, pStatus, pData, pTimestamp, nullptr);
}

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_GetDataRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                                   uint32_t* pDataCt, uint32_t* pData) {
  return GetData(iBoard, iSequencer, DataCt, pDataCt, pData, nullptr, nullptr, nullptr, nullptr);
}

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_PollData(uint64_t iBoard, uint32_t iSequencer) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    TResultCode Status = ERROR_INTERNAL_ERROR;
    RunOnSequencer(iBoard, iSequencer, [&] {
      TChunkPool* pool = nullptr;
      Status = FinalPoolOf(DeviceData[iBoard].SequencerAcq[iSequencer], pool);
      if (Status == ERROR_SUCCESS && !pool->bGotData()) Status = ERROR_HANDLE_EOF;
    });
    return Status;
  });
}

VEYRA_EXPORT TResultCode VEYRA_CALL ADC_ClearData(uint64_t iBoard, uint32_t iSequencer) {
  return ResultOf([&]() -> TResultCode {
    if (TResultCode code = CheckSequencer(iBoard, iSequencer)) return code;
    TResultCode Status = ERROR_INTERNAL_ERROR;
    TPAcqChunkHeader chain = nullptr;
    RunOnSequencer(iBoard, iSequencer, [&] {
      TChunkPool* pool = nullptr;
      Status = FinalPoolOf(DeviceData[iBoard].SequencerAcq[iSequencer], pool);
      if (Status == ERROR_SUCCESS) chain = pool->TakeAll();
    });
    if (Status != ERROR_SUCCESS) return Status;
    if (chain == nullptr) return ERROR_HANDLE_EOF;
    while (chain != nullptr) FreeChunk(std::exchange(chain, chain->pNext));
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
