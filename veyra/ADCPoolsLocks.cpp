// Chunks, the chunk pools that carry them between threads, and the lock
// routines with the busy rule.
#include "veyra/ADCExports.h"

#include "platform/rtl/KernelObjects.h"

#include <new>
#include <system_error>
#include <utility>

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

namespace {

// A pool's mutex, held for one change of its list and released when the
// scope ends. A wait that fails throws, so the list is never changed
// unguarded.
class TPoolHold : public rtl::TMutexHold {
 public:
  explicit TPoolHold(HANDLE hPoolMutex) : TMutexHold(hPoolMutex) {
    if (!Taken()) rtl::ThrowLastError("chunk pool mutex");
  }
};

}  // namespace

TChunkPool::TChunkPool() : hPoolMutex(CreateMutexW(nullptr, FALSE, nullptr)) {
  // Without its mutex the pool could only change its list unguarded.
  if (hPoolMutex == nullptr) rtl::ThrowLastError("chunk pool mutex");
}

TChunkPool::~TChunkPool() {
  // Without the semaphore the pops below take what is there without waiting.
  CloseAndInvalidate(hPoolSem);
  try {
    while (TPAcqChunkHeader pChunk = PopLast()) FreeChunk(pChunk);
  } catch (const std::system_error&) {
    // The mutex fails (its handle was closed under the pool): the chunks
    // still listed cannot be taken out guarded, and are left where they are.
  }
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
  {
    const TPoolHold hold(hPoolMutex);
    pChunk->pPrev = pLast;
    if (pLast != nullptr)
      pLast->pNext = pChunk;
    else
      pFirst = pChunk;
    pLast = pChunk;
  }
  CountChunk();
}

void TChunkPool::PushFirst(TPAcqChunkHeader pChunk) {
  pChunk->pPrev = nullptr;
  {
    const TPoolHold hold(hPoolMutex);
    pChunk->pNext = pFirst;
    if (pFirst != nullptr)
      pFirst->pPrev = pChunk;
    else
      pLast = pChunk;
    pFirst = pChunk;
  }
  CountChunk();
}

TPAcqChunkHeader TChunkPool::PopFirst() {
  WaitForChunk();
  const TPoolHold hold(hPoolMutex);
  const TPAcqChunkHeader pChunk = pFirst;
  if (pChunk != nullptr) pFirst = pChunk->pNext;
  if (pFirst != nullptr)
    pFirst->pPrev = nullptr;
  else
    pLast = nullptr;
  return pChunk;
}

TPAcqChunkHeader TChunkPool::PopLast() {
  WaitForChunk();
  const TPoolHold hold(hPoolMutex);
  const TPAcqChunkHeader pChunk = pLast;
  if (pChunk != nullptr) pLast = pChunk->pPrev;
  if (pLast != nullptr)
    pLast->pNext = nullptr;
  else
    pFirst = nullptr;
  return pChunk;
}

void TChunkPool::PushKill() { CountChunk(); }

bool TChunkPool::bGotData() {
  const TPoolHold hold(hPoolMutex);
  return pLast != nullptr;
}

TPAcqChunkHeader TChunkPool::TakeAll() {
  const TPoolHold hold(hPoolMutex);
  pLast = nullptr;
  return std::exchange(pFirst, nullptr);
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
    if (!rtl::TakeMutex(mutex_[i])) {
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
