// Chunks, the chunk pools that carry them between threads, and the lock
// routines with the busy rule.
#include "ADCExports.h"

#include <new>

namespace veyra {

// ---- chunks --------------------------------------------------------------------

TPAcqChunkHeader NewChunk(DWORD Size) {
  // On the 32-bit target header plus size can wrap around to a small block.
  if (Size > SIZE_T(-1) - sizeof(TAcqChunkHeader)) throw std::bad_alloc();
  auto pChunk = static_cast<TPAcqChunkHeader>(LocalAlloc(LMEM_FIXED, sizeof(TAcqChunkHeader) + Size));
  if (pChunk == nullptr) throw std::bad_alloc();
  pChunk->DataUsed = 0;
  return pChunk;
}

void FreeChunk(TPAcqChunkHeader pChunk) { LocalFree(pChunk); }

TRawSample* ChunkData(TPAcqChunkHeader pChunk) { return reinterpret_cast<TRawSample*>(pChunk + 1); }

// ---- chunk pool --------------------------------------------------------------------

TChunkPool::TChunkPool() : hPoolMutex(CreateMutexW(nullptr, FALSE, nullptr)) {}

TChunkPool::~TChunkPool() {
  // Without the semaphore the pops below take what is there without waiting.
  CloseAndInvalidate(hPoolSem);
  while (TPAcqChunkHeader pChunk = PopLast()) FreeChunk(pChunk);
  CloseAndInvalidate(hPoolMutex);
}

void TChunkPool::WaitForChunk() {
  if (hPoolSem != INVALID_HANDLE_VALUE) WaitForSingleObject(hPoolSem, INFINITE);
}

void TChunkPool::CountChunk() {
  if (hPoolSem != INVALID_HANDLE_VALUE) ReleaseSemaphore(hPoolSem, 1, nullptr);
}

void TChunkPool::PushLast(TPAcqChunkHeader pChunk) {
  pChunk->pNext = nullptr;
  WaitForSingleObject(hPoolMutex, INFINITE);
  pChunk->pPrev = pLast;
  if (pLast != nullptr)
    pLast->pNext = pChunk;
  else
    pFirst = pChunk;
  pLast = pChunk;
  ReleaseMutex(hPoolMutex);
  CountChunk();
}

void TChunkPool::PushFirst(TPAcqChunkHeader pChunk) {
  pChunk->pPrev = nullptr;
  WaitForSingleObject(hPoolMutex, INFINITE);
  pChunk->pNext = pFirst;
  if (pFirst != nullptr)
    pFirst->pPrev = pChunk;
  else
    pLast = pChunk;
  pFirst = pChunk;
  ReleaseMutex(hPoolMutex);
  CountChunk();
}

TPAcqChunkHeader TChunkPool::PopFirst() {
  WaitForChunk();
  WaitForSingleObject(hPoolMutex, INFINITE);
  const TPAcqChunkHeader pChunk = pFirst;
  if (pChunk != nullptr) pFirst = pChunk->pNext;
  if (pFirst != nullptr)
    pFirst->pPrev = nullptr;
  else
    pLast = nullptr;
  ReleaseMutex(hPoolMutex);
  return pChunk;
}

TPAcqChunkHeader TChunkPool::PopLast() {
  WaitForChunk();
  WaitForSingleObject(hPoolMutex, INFINITE);
  const TPAcqChunkHeader pChunk = pLast;
  if (pChunk != nullptr) pLast = pChunk->pPrev;
  if (pLast != nullptr)
    pLast->pNext = nullptr;
  else
    pFirst = nullptr;
  ReleaseMutex(hPoolMutex);
  return pChunk;
}

void TChunkPool::PushKill() { CountChunk(); }

bool TChunkPool::bGotData() {
  WaitForSingleObject(hPoolMutex, INFINITE);
  const bool gotData = pLast != nullptr;
  ReleaseMutex(hPoolMutex);
  return gotData;
}

// ---- lock routines -------------------------------------------------------------

TLockHold::TLockHold(const TDeviceData& board, unsigned locks)
    : mutex_{board.hThreadingMutex, board.SequencerAcq[0].hMutex, board.SequencerAcq[1].hMutex} {
  savedPriority_ = GetThreadPriority(GetCurrentThread());
  if (savedPriority_ != THREAD_PRIORITY_TIME_CRITICAL) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    priorityRaised_ = true;
  }
  for (int i = 0; i < 3; ++i) {
    if ((locks & (1u << i)) == 0) continue;
    const DWORD wait = WaitForSingleObject(mutex_[i], INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
      Release();
      return;
    }
    taken_[i] = true;
  }
  held_ = true;
}

TLockHold::~TLockHold() { Release(); }

void TLockHold::Release() {
  // The sequencers in their order, then the board; the priority last, so the
  // thread stays time-critical until nobody waits on it any more.
  for (int i : {1, 2, 0}) {
    if (taken_[i]) ReleaseMutex(mutex_[i]);
    taken_[i] = false;
  }
  if (priorityRaised_) SetThreadPriority(GetCurrentThread(), savedPriority_);
  priorityRaised_ = false;
}

bool SequencerBusy(uint64_t iBoard, DWORD iSequencer) {
  return DeviceData[iBoard].SequencerAcq[iSequencer].AcquireThread != nullptr;
}

}  // namespace veyra
